# Runs against the test organisation server on loopback.
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
