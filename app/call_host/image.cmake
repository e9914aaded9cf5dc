# Writes the source that links the call host's executable into the program:
# cmake -DTEMPLATE=image.cpp.in -DHOST=<executable> -DOUT=<source> -P image.cmake
# The source names the executable's hash, so that a compiler cache never
# hands back an object made from an earlier host.
file(SHA256 ${HOST} KOR_CALL_HOST_SHA256)
set(KOR_CALL_HOST_FILE ${HOST})
configure_file(${TEMPLATE} ${OUT} @ONLY)
