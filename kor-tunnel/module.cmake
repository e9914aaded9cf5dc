# The user-space TCP/IP stack, compiled by our build with our options.
include(${CMAKE_CURRENT_SOURCE_DIR}/lwip/lwip.cmake)
target_link_libraries(kor-tunnel PRIVATE kor-lwip OpenSSL::Crypto Threads::Threads)
