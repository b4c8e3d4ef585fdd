# The real OBS under its own Xvfb: a gui test, one OBS at a time.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS gui RESOURCE_LOCK obs TIMEOUT 120
  ENVIRONMENT "DISPLAY=")
