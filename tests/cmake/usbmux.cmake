# A fault here tends to be a wait without end: such a test fails after a minute instead of stalling the run.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "DISPLAY=" TIMEOUT 60)
