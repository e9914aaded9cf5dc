/*
 * Provides the entry point run, which prints a notice to standard error and returns 1 at once,
 * without opening a window.
 */
#include "lib/app.hpp"

#include <cstdio>

namespace kor::lib {

int run(int, char**) {
  std::fprintf(stderr, "korvale: the desktop shell is not built yet\n");
  return 1;
}

}  // namespace kor::lib
