# Calls between devices through the real tunnel, the test organisation server
# and coturn inside the namespace. Needs root; skips without.
target_link_libraries(${TEST_TARGET} PRIVATE kor-tunnel kor-tunnel-link kor-testnet kor-orgserver)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
