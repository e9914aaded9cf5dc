// The memory of a program with every process it started (web and network
// processes included): the sum of their proportional set sizes.
#pragma once

#include <sys/types.h>

namespace kor::bench {

// Total PSS in kilobytes of `root` and all its descendants.
long tree_pss_kb(pid_t root);

}  // namespace kor::bench
