# Sign-in and account commands end to end: the test organisation server in a
# network namespace behind wireguard-go, the software security key in place
# of USB HID. Without root the tests skip.
target_sources(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/kor-core/tests/ctap2/softkey.cpp)
target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/kor-core/tests/ctap2
                                                  ${PROJECT_SOURCE_DIR}/app/tests/device)
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS netns)
