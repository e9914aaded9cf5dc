# Runs the real program on a virtual display: needs the executable built.
add_dependencies(${TEST_TARGET} korvale)
target_compile_definitions(${TEST_TARGET} PRIVATE KORVALE_BIN="$<TARGET_FILE:korvale>")
add_test(NAME app-window COMMAND ${TEST_TARGET})
set_tests_properties(app-window PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE LABELS gui)
