# The user-space TCP/IP stack: Debian's shared lwIP build, used with the
# options it was built with (its lwipopts.h).
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
target_link_libraries(kor-tunnel PRIVATE PkgConfig::LWIP OpenSSL::Crypto Threads::Threads)
