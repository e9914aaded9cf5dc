# Messengers of several devices against the test organisation server through
# the real tunnel, with real MLS. Needs root; skips without. The limit is
# for a hang: the longest table here takes about two minutes alone and more
# than twice that beside the rest of the suite on eight cores.
target_link_libraries(${TEST_TARGET} PRIVATE kor-tunnel kor-tunnel-link kor-testnet kor-orgserver)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600 LABELS netns)
