# The preferences reader with the error texts it uses, built alone (no shell,
# no dispatcher).
target_sources(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src/state/prefs.cpp
                                      ${PROJECT_SOURCE_DIR}/app/src/commands/error_texts.cpp)
target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
