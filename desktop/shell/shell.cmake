# The application shell (GTK 3, WebKitGTK 4.1), the compiled-in configuration and page files, and
# the program itself. Included by the top CMakeLists.txt after the core.

pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)

set(VELMORA_SHELL_DIR ${CMAKE_SOURCE_DIR}/desktop/shell)
set(VELMORA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELMORA_PAGE_FILES index.html app.js style.css mark.svg)
set(VELMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Build tool: app.json + page files -> constants with Brotli bytes, script hashes and the icon.
add_executable(velmora_pack ${VELMORA_SHELL_DIR}/pack.cpp)
target_link_libraries(velmora_pack PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLI
  OpenSSL::Crypto PkgConfig::PIXBUF)

set(page_inputs)
foreach(f ${VELMORA_PAGE_FILES})
  list(APPEND page_inputs ${VELMORA_UI_DIR}/${f})
endforeach()
file(GLOB icon_inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/icons/*)
add_custom_command(
  OUTPUT ${VELMORA_GENERATED_DIR}/context_data.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_GENERATED_DIR}
  COMMAND velmora_pack ${CMAKE_SOURCE_DIR}/desktop/app.json ${VELMORA_GENERATED_DIR}/context_data.inc
          ${VELMORA_PAGE_FILES}
  DEPENDS velmora_pack ${CMAKE_SOURCE_DIR}/desktop/app.json ${page_inputs} ${icon_inputs}
  COMMENT "Packing the page files and the application configuration"
  VERBATIM)

# The shell: generic, knows nothing of what the application does.
add_library(velmora_shell STATIC
  ${VELMORA_SHELL_DIR}/shell.cpp
  ${VELMORA_SHELL_DIR}/page.cpp
  ${VELMORA_SHELL_DIR}/tray.cpp
  ${VELMORA_SHELL_DIR}/autostart.cpp
  ${VELMORA_SHELL_DIR}/desktop.cpp
  ${VELMORA_SHELL_DIR}/webkit_api.cpp)
target_include_directories(velmora_shell PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
# WebKitGTK's headers only: the engine is loaded when the first web view is made (webkit_api.h).
target_include_directories(velmora_shell SYSTEM PUBLIC
  $<TARGET_PROPERTY:PkgConfig::WEBKIT,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(velmora_shell PUBLIC $<TARGET_PROPERTY:PkgConfig::WEBKIT,INTERFACE_COMPILE_OPTIONS>)
target_link_libraries(velmora_shell PUBLIC velmora_base PkgConfig::GTK PkgConfig::GIO_UNIX
  nlohmann_json::nlohmann_json PkgConfig::BROTLI Threads::Threads ${CMAKE_DL_LIBS})

# The compiled-in configuration and page files.
add_library(velmora_context STATIC ${CMAKE_SOURCE_DIR}/desktop/src/context.cpp
  ${VELMORA_GENERATED_DIR}/context_data.inc)
target_include_directories(velmora_context PUBLIC ${CMAKE_SOURCE_DIR}/desktop/src
  PRIVATE ${VELMORA_GENERATED_DIR})
target_link_libraries(velmora_context PUBLIC velmora_shell)

# The program; built once its start-up sources are there.
if(EXISTS ${CMAKE_SOURCE_DIR}/desktop/src/main.cpp AND EXISTS ${CMAKE_SOURCE_DIR}/desktop/src/lib.cpp)
  add_executable(velmora-desktop ${CMAKE_SOURCE_DIR}/desktop/src/main.cpp
    ${CMAKE_SOURCE_DIR}/desktop/src/lib.cpp)
  target_link_libraries(velmora-desktop PRIVATE velmora_core velmora_context velmora_shell)
endif()
