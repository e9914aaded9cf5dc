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
// A broken invariant of the stack. Debug, test and fuzz builds stop at once,
// so a test or the fuzzer shows where it broke. A release build reports it
// and carries on, as lwIP does with its assertions compiled out: the stack's
// input comes from peers behind the tunnel, and no peer may end the process.
#if defined(NDEBUG) && !defined(KOR_FUZZING)
#define LWIP_PLATFORM_ASSERT(x)                                                        \
  do {                                                                                 \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
  } while (0)
#else
#define LWIP_PLATFORM_ASSERT(x)                                                        \
  do {                                                                                 \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                           \
  } while (0)
#endif

#endif
