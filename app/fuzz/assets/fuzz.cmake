# The asset server is a part of the app library; only its two files are
# built here, so the target needs neither GTK nor the embedded front end.
target_sources(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src/bridge/assets.cpp
                                      ${PROJECT_SOURCE_DIR}/app/src/state/config.cpp)
target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
target_link_libraries(${FUZZ_TARGET} PRIVATE PkgConfig::KOR_BROTLI)
