# The real OBS under its own Xvfb: one OBS at a time.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS gui RESOURCE_LOCK obs TIMEOUT 180
  ENVIRONMENT "DISPLAY=")
