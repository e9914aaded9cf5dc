# Runs the real program on a virtual display with a session bus of its own,
# and drives its window from outside as a desktop would (X11 client
# messages and key presses).
add_dependencies(${TEST_TARGET} korvale)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KOR_DESKTOP_TEST_X REQUIRED IMPORTED_TARGET x11 xtst gio-unix-2.0)
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::KOR_DESKTOP_TEST_X)
target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/tests/xvfb/harness)
target_compile_definitions(${TEST_TARGET} PRIVATE KORVALE_BIN="$<TARGET_FILE:korvale>")
add_test(NAME app-desktop-KeepRunning COMMAND ${TEST_TARGET} --gtest_filter=Desktop.KeepRunning*)
add_test(NAME app-desktop-OpenAtLogin COMMAND ${TEST_TARGET} --gtest_filter=Desktop.OpenAtLogin*)
set_tests_properties(app-desktop-KeepRunning app-desktop-OpenAtLogin PROPERTIES TIMEOUT 480 RUN_SERIAL TRUE LABELS gui)
