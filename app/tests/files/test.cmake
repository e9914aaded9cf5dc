# Files sent and saved through the command layer, against the test
# organisation server behind a real tunnel (needs root; skips without).
target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/tests/device)
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS netns)
