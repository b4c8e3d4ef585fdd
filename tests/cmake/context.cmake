# The compiled-in configuration; no display needed.
target_link_libraries(${name} PRIVATE velmora_context)
gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "DISPLAY=")
add_dependencies(${name} velmora_pack)
