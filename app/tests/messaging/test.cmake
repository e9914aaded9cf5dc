# The messaging commands and the event pump through the dispatcher, against
# the test organisation server behind a real tunnel (those tests need root
# and skip without), and the notification rules with a headless shell.
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
