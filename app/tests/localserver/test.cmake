# The local server as a person runs it: its own process (root: a network
# namespace and wireguard-go), driven through its terminal, with the app's
# command layer as the devices.
add_dependencies(${TEST_TARGET} kor-local-server)
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
target_compile_definitions(${TEST_TARGET} PRIVATE KOR_LOCAL_SERVER_BIN="$<TARGET_FILE:kor-local-server>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS netns)
