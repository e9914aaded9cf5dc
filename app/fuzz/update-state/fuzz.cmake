# The update state's reader and writer, built alone (no shell).
target_sources(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src/update/state.cpp
                                      ${PROJECT_SOURCE_DIR}/app/src/state/config.cpp)
target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
