pkg_check_modules(KOR_HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(KOR_CBOR REQUIRED IMPORTED_TARGET libcbor)
target_link_libraries(kor-core PUBLIC PkgConfig::KOR_HIDAPI PkgConfig::KOR_CBOR)
