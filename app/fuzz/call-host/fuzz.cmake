# The call host's channel and page helpers only, without GTK.
target_sources(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src/shell/call_host.cpp
                                      ${PROJECT_SOURCE_DIR}/app/src/state/notice_text.cpp)
target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
