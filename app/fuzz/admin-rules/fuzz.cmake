# The console's path and header rules, built alone (no shell, no web view).
target_sources(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src/admin/path.cpp
                                      ${PROJECT_SOURCE_DIR}/app/src/admin/message.cpp)
target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
