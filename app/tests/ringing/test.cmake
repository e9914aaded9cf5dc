# Real programs on a virtual display, each with a session bus that a stand-in
# notification service watches: calls that ring on two devices of one person,
# and calls nobody answers. They need the program, the call host, root (for
# the organisation's network namespace) and coturn, and skip without.
add_dependencies(${TEST_TARGET} korvale)
if(TARGET korvale-call-host)
  add_dependencies(${TEST_TARGET} korvale-call-host)
endif()
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet)
target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/tests/xvfb/harness)
target_compile_definitions(${TEST_TARGET} PRIVATE KORVALE_BIN="$<TARGET_FILE:korvale>"
                                                  KORVALE_CALL_HOST_BIN="$<TARGET_FILE_DIR:korvale>/korvale-call-host")
add_test(NAME app-window-ringing COMMAND ${TEST_TARGET})
set_tests_properties(app-window-ringing PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE LABELS gui)
