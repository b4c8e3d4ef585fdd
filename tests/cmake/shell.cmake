# Shell tests: the page files, policy and bridge in a real web view; each GUI test starts its own
# Xvfb (and, where it needs one, its own session bus), so DISPLAY from outside is not used.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/close_window.cpp)
target_link_libraries(${name} PRIVATE velmora_shell velmora_context PkgConfig::X11)

# The test host that these tests and the page's WebDriver tests drive.
if(NOT TARGET velmora_test_host)
  add_executable(velmora_test_host ${CMAKE_SOURCE_DIR}/tests/host/host.cpp)
  # The host calls WebKitGTK itself (loads, scripts in the page), so it links it.
  target_link_libraries(velmora_test_host PRIVATE velmora_context velmora_shell PkgConfig::WEBKIT)
  # It shares the header-only support/sockets.h; the support library would bring GoogleTest in.
  target_include_directories(velmora_test_host PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
add_dependencies(${name} velmora_test_host)

gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS gui TIMEOUT 120
  ENVIRONMENT "DISPLAY=;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus")
