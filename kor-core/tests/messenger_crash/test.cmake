# The device killed by the tests runs in a program of its own.
add_executable(kor-messenger-crash-driver ${TEST_DIR}/driver/messenger_driver.cpp)
target_link_libraries(kor-messenger-crash-driver PRIVATE kor-core)
add_dependencies(${TEST_TARGET} kor-messenger-crash-driver)
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver)
target_compile_definitions(${TEST_TARGET} PRIVATE KOR_CRASH_DRIVER="$<TARGET_FILE:kor-messenger-crash-driver>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600)
