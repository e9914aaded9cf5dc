# The release description and the archive reader of the self-update, built
# alone (no shell, no generated key): the target brings its own fixed key.
target_sources(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src/update/release.cpp
                                      ${PROJECT_SOURCE_DIR}/app/src/update/archive.cpp)
target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
target_link_libraries(${FUZZ_TARGET} PRIVATE ZLIB::ZLIB)
