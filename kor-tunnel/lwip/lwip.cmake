# The tunnel's TCP/IP stack: lwIP compiled from Debian's source package,
# which scripts/install-deps fetches into KOR_DEPS_DIR, with our options
# (lwipopts.h, arch/cc.h) and our patches (patches/*.patch, applied in name
# order) to the extracted copy in the build folder. Only the IPv4, TCP and
# UDP core is built; the stack runs without a thread of its own.
set(KOR_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/deps" CACHE PATH
    "Where scripts/install-deps keeps downloaded source packages")
set(_lwip_cfg ${CMAKE_CURRENT_LIST_DIR})
file(GLOB _lwip_tarballs "${KOR_DEPS_DIR}/lwip_*.orig.tar.*")
if(NOT _lwip_tarballs)
  message(FATAL_ERROR "The lwIP source package is missing in ${KOR_DEPS_DIR}: run scripts/install-deps")
endif()
list(SORT _lwip_tarballs)
list(GET _lwip_tarballs -1 _lwip_tarball)
file(GLOB _lwip_patches CONFIGURE_DEPENDS "${_lwip_cfg}/patches/*.patch")
list(SORT _lwip_patches)

# Extract and patch again whenever the tarball or a patch changes.
set(_lwip_root ${CMAKE_BINARY_DIR}/_deps/lwip)
set(_lwip_stamp_text "${_lwip_tarball}")
foreach(p ${_lwip_tarball} ${_lwip_patches})
  file(SHA256 ${p} _h)
  string(APPEND _lwip_stamp_text ";${_h}")
endforeach()
set(_lwip_stamp ${_lwip_root}/.kor-stamp)
set(_lwip_old "")
if(EXISTS ${_lwip_stamp})
  file(READ ${_lwip_stamp} _lwip_old)
endif()
if(NOT _lwip_old STREQUAL _lwip_stamp_text)
  file(REMOVE_RECURSE ${_lwip_root})
  file(MAKE_DIRECTORY ${_lwip_root})
  file(ARCHIVE_EXTRACT INPUT ${_lwip_tarball} DESTINATION ${_lwip_root})
  file(GLOB _lwip_dirs LIST_DIRECTORIES true "${_lwip_root}/lwip-*")
  if(NOT _lwip_dirs)
    message(FATAL_ERROR "${_lwip_tarball} holds no lwip-* folder")
  endif()
  list(GET _lwip_dirs 0 _lwip_dir)
  file(RENAME ${_lwip_dir} ${_lwip_root}/src-tree)
  foreach(p ${_lwip_patches})
    execute_process(COMMAND patch -p1 --forward --batch --quiet -i ${p}
                    WORKING_DIRECTORY ${_lwip_root}/src-tree RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "lwIP patch ${p} does not apply: ${_out}")
    endif()
  endforeach()
  file(WRITE ${_lwip_stamp} "${_lwip_stamp_text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_tarball} ${_lwip_patches})

set(_lwip_src ${_lwip_root}/src-tree/src)
add_library(kor-lwip STATIC
  ${_lwip_src}/core/def.c
  ${_lwip_src}/core/inet_chksum.c
  ${_lwip_src}/core/init.c
  ${_lwip_src}/core/ip.c
  ${_lwip_src}/core/mem.c
  ${_lwip_src}/core/memp.c
  ${_lwip_src}/core/netif.c
  ${_lwip_src}/core/pbuf.c
  ${_lwip_src}/core/stats.c
  ${_lwip_src}/core/tcp.c
  ${_lwip_src}/core/tcp_bbr.c
  ${_lwip_src}/core/tcp_in.c
  ${_lwip_src}/core/tcp_out.c
  ${_lwip_src}/core/tcp_path.c
  ${_lwip_src}/core/timeouts.c
  ${_lwip_src}/core/udp.c
  ${_lwip_src}/core/ipv4/icmp.c
  ${_lwip_src}/core/ipv4/ip4.c
  ${_lwip_src}/core/ipv4/ip4_addr.c
  ${_lwip_src}/core/ipv4/ip4_frag.c)
target_include_directories(kor-lwip SYSTEM PUBLIC ${_lwip_cfg} ${_lwip_src}/include)
# Someone else's code: its warnings are not ours to act on.
target_compile_options(kor-lwip PRIVATE -w)
set_target_properties(kor-lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
