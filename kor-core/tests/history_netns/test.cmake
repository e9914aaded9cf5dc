# The history pass of messengers on several devices of one user, signed in
# with the software security key or an authenticator code, against the test
# organisation server through the real tunnel. Needs root; skips without.
target_sources(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/kor-core/tests/ctap2/softkey.cpp)
target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/kor-core/tests/ctap2)
target_link_libraries(${TEST_TARGET} PRIVATE kor-tunnel kor-tunnel-link kor-testnet kor-orgserver)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
