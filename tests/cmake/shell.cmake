# Shell tests: the page files, policy and bridge in a real web view under their own Xvfb.
target_link_libraries(${name} PRIVATE velmora_shell velmora_context)
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS gui ENVIRONMENT "DISPLAY=")

# The test host that WebKitWebDriver drives (page tests).
if(NOT TARGET velmora_test_host)
  add_executable(velmora_test_host ${CMAKE_SOURCE_DIR}/tests/host/host.cpp)
  target_link_libraries(velmora_test_host PRIVATE velmora_context velmora_shell)
endif()
