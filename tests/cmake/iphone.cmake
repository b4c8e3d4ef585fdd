# Tests on the fixed phone ports 8555-8625 run one at a time with every other user of those ports.
# A fault here tends to be a relay that never ends: such a test fails after a minute instead of stalling.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "iphone_ports.*"
  PROPERTIES ENVIRONMENT "DISPLAY=" RESOURCE_LOCK phone_ports TIMEOUT 60)
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "-iphone_ports.*"
  PROPERTIES ENVIRONMENT "DISPLAY=" TIMEOUT 60)
