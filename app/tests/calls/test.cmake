# The call commands, the ring and the call windows with a headless shell;
# two devices calling through the command layer and the real tunnel (those
# tests need root and skip without).
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
