# The program's handlers and command table, built from the start-up source itself; and the whole
# program under its own Xvfb and session bus (label gui).
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/desktop/src/lib.cpp)
target_link_libraries(${name} PRIVATE velmora_context velmora_shell)
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "DISPLAY=")

if(TARGET velmora-desktop)
  add_test(NAME lib_app
    COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/app_test.py $<TARGET_FILE:velmora-desktop>)
  set_tests_properties(lib_app PROPERTIES LABELS gui TIMEOUT 240)
endif()
