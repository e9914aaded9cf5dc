target_link_libraries(${TEST_TARGET} PRIVATE OpenSSL::Crypto)
# The long simulated transfers take about 12 s each under the sanitizers on
# a free core and up to a minute on a machine busy with other work: the
# time limit only catches a hang.
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 240)
