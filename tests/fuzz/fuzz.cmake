# One executable per tests/fuzz/<reader>_fuzz.cpp, each linked with the mutation driver. The driver
# itself is built without coverage calls, so only the code under test steers it.
add_library(velmora_fuzz_driver OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cpp)
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} $<TARGET_OBJECTS:velmora_fuzz_driver>)
  target_compile_options(${name} PRIVATE -fsanitize-coverage=trace-pc)
  target_compile_definitions(${name} PRIVATE VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The header-only pieces of tests/support (support/sockets.h); the support library itself needs GoogleTest.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE velmora_core)
endforeach()
