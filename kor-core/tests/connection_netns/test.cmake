# A Connection through the real tunnel and wireguard-go to the test
# organisation server inside a network namespace. Needs root; skips without.
target_link_libraries(${TEST_TARGET} PRIVATE kor-tunnel kor-tunnel-link kor-testnet kor-orgserver)
add_dependencies(${TEST_TARGET} kor-orgserver-bin)
target_compile_definitions(${TEST_TARGET} PRIVATE KOR_ORGSERVER_PROGRAM="$<TARGET_FILE:kor-orgserver-bin>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 LABELS netns)
