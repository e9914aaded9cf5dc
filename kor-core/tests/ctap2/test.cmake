target_include_directories(${TEST_TARGET} PRIVATE ${TEST_DIR})
target_compile_definitions(${TEST_TARGET} PRIVATE KOR_CTAP2_TEST_DIR="${TEST_DIR}")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
