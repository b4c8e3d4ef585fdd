# Tests on the fixed phone ports 8555-8625 run one at a time with every other user of those ports.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "iphone_ports.*"
  PROPERTIES ENVIRONMENT "DISPLAY=" RESOURCE_LOCK phone_ports)
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "-iphone_ports.*"
  PROPERTIES ENVIRONMENT "DISPLAY=")
