# Real-peer tests: each test creates its own namespace, veth pair and
# wireguard-go server with a unique 198.18.N.0/24 subnet, so they may run in
# parallel. They need root; without it they skip.
target_link_libraries(${TEST_TARGET} PRIVATE kor-testnet OpenSSL::Crypto)
target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/netns)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240 LABELS netns)
