# The iPhone bridges listen on the fixed phone ports.
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "DISPLAY=" RESOURCE_LOCK phone_ports)
