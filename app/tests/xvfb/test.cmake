# Runs the real program on a virtual display (the tests grouped by screen in
# the subfolders, what they share in harness/): needs the executable built, and
# for the sign-in, the two-person and the update runs the local organisation
# server (the update run also the application bundle it offers the next
# version of). The runs against the test organisation server (the OrgWindow
# tests) hold it in this process.
add_dependencies(${TEST_TARGET} korvale kor-local-server bundle)
if(TARGET korvale-call-host)
  add_dependencies(${TEST_TARGET} korvale-call-host)
endif()
target_link_libraries(${TEST_TARGET} PRIVATE kor-orgserver kor-testnet kor-local-offer X11)
target_include_directories(${TEST_TARGET} PRIVATE ${TEST_DIR}/harness)
target_compile_definitions(${TEST_TARGET} PRIVATE KORVALE_BIN="$<TARGET_FILE:korvale>"
                                                  KOR_LOCAL_SERVER_BIN="$<TARGET_FILE:kor-local-server>"
                                                  KORVALE_CALL_HOST_BIN="$<TARGET_FILE_DIR:korvale>/korvale-call-host")
add_test(NAME app-window COMMAND ${TEST_TARGET}
         --gtest_filter=-OrgWindow.*:LocalServerWindow.*:UpdateWindow.*:RealCallWindow.*:RingWindow.*:Window.ProfileLock*)
set_tests_properties(app-window PROPERTIES TIMEOUT 480 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-ProfileLock COMMAND ${TEST_TARGET} --gtest_filter=Window.ProfileLock*)
set_tests_properties(app-window-ProfileLock PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-org COMMAND ${TEST_TARGET}
         --gtest_filter=OrgWindow.*:-OrgWindow.TwoProfiles*:OrgWindow.ThreeDevices*:OrgWindow.OwnerRemoval*)
set_tests_properties(app-window-org PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-chat COMMAND ${TEST_TARGET} --gtest_filter=OrgWindow.TwoProfiles*:-*Vouch*)
set_tests_properties(app-window-chat PROPERTIES TIMEOUT 1200 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-vouch COMMAND ${TEST_TARGET} --gtest_filter=OrgWindow.*Vouch*)
set_tests_properties(app-window-vouch PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-devices COMMAND ${TEST_TARGET} --gtest_filter=OrgWindow.ThreeDevices*)
set_tests_properties(app-window-devices PROPERTIES TIMEOUT 1500 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-owner-removal COMMAND ${TEST_TARGET} --gtest_filter=OrgWindow.OwnerRemoval*)
set_tests_properties(app-window-owner-removal PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-team COMMAND ${TEST_TARGET} --gtest_filter=LocalServerWindow.*)
set_tests_properties(app-window-team PROPERTIES TIMEOUT 1200 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-update COMMAND ${TEST_TARGET} --gtest_filter=UpdateWindow.*)
set_tests_properties(app-window-update PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-call COMMAND ${TEST_TARGET} --gtest_filter=RealCallWindow.*)
set_tests_properties(app-window-call PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE LABELS gui)
add_test(NAME app-window-ring COMMAND ${TEST_TARGET} --gtest_filter=RingWindow.*)
set_tests_properties(app-window-ring PROPERTIES TIMEOUT 1200 RUN_SERIAL TRUE LABELS gui)
