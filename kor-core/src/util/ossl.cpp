/*
 * Takes the oldest error, then empties this thread's queue so that later failures don't report
 * stale entries.
 */
#include "util/ossl.hpp"

#include <openssl/err.h>

namespace kor::ossl {

std::string last_error() {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

}  // namespace kor::ossl
