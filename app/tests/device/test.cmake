# Enrollment and first setup end to end: the test organisation server runs
# in-process, bound inside a network namespace behind a real wireguard-go.
# Without root the namespace tests skip.
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet kor-release-maker)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
