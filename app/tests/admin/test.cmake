# The console's rules as tables, and its router against the test organisation
# server through the real tunnel (those cases skip without root).
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
