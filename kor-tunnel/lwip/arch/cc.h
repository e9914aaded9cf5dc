// Compiler and platform glue for lwIP on Linux (x86-64 or any other
// little- or big-endian target with the C library's stdint and endian.h).
#ifndef KOR_LWIP_ARCH_CC_H
#define KOR_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdio.h>
#include <stdlib.h>

#define BYTE_ORDER __BYTE_ORDER
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
// A broken invariant of the stack ends the process rather than letting it
// go on with corrupted state.
#define LWIP_PLATFORM_ASSERT(x)                                                   \
  do {                                                                            \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                      \
  } while (0)

#endif
