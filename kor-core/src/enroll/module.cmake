# Enrollment runs its own temporary WireGuard tunnel.
if(TARGET kor-tunnel OR EXISTS ${CMAKE_SOURCE_DIR}/kor-tunnel/src/tunnel.hpp)
  target_link_libraries(kor-core PUBLIC kor-tunnel)
endif()
