# The HTTPS clients run on libcurl (OpenSSL flavour).
find_package(CURL REQUIRED)
target_link_libraries(kor-core PUBLIC CURL::libcurl)
