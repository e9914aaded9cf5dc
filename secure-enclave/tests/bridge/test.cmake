target_link_libraries(${TEST_TARGET} PRIVATE OpenSSL::Crypto)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
