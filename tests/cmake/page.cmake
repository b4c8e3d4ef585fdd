# The page files' static checks run with the core tests, without a display.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "DISPLAY=")

# The page in the real engine: each suite starts its own Xvfb, WebKitWebDriver and test host, and
# writes its screenshots to page-shots/ in the build folder. Registered once every target is known,
# since the test host is defined with the shell's tests.
function(velmora_page_engine_tests)
  if(NOT TARGET velmora_test_host)
    message(STATUS "page: no velmora_test_host target, the page's engine tests are not registered")
    return()
  endif()
  foreach(suite render actions looks dark)
    add_test(NAME page_engine.${suite}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/page/test_${suite}.py)
    set_tests_properties(page_engine.${suite} PROPERTIES LABELS gui TIMEOUT 300
      ENVIRONMENT "VELMORA_TEST_HOST=$<TARGET_FILE:velmora_test_host>;VELMORA_PAGE_OUT=${CMAKE_BINARY_DIR}/page-shots;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
cmake_language(DEFER CALL velmora_page_engine_tests)

# The committed icons are the ones the mark draws today (scripts/make-icons regenerates them).
add_test(NAME page.icons_follow_the_mark
  COMMAND /bin/bash -c "out=$(mktemp -d) && trap 'rm -rf \"$out\"' EXIT && \"$0\"/scripts/make-icons \"$out\" >/dev/null && for f in 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico; do cmp \"$out/$f\" \"$0/desktop/icons/$f\" || { echo \"desktop/icons/$f is stale: run scripts/make-icons\"; exit 1; }; done"
    ${CMAKE_SOURCE_DIR})
