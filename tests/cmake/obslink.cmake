# The OBS loop asks "pgrep -x obs" in one case; keep it apart from the tests that run the real OBS.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "DISPLAY=" RESOURCE_LOCK obs)
