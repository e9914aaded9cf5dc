// The memory of a program with every process it started (web and network
// processes included): the sum of their proportional set sizes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kor::bench {

// Total PSS in kilobytes of `root` and all its descendants.
long tree_pss_kb(pid_t root);

// The same process by process, with the part of each that is its own
// anonymous memory (the rest, shared libraries, is split with every other
// process that maps them, on this machine): "korvale 95.1 MB (anonymous
// 40.2), WebKitWebProces 201.3 MB (anonymous 150.0), ...".
std::string tree_pss_text(pid_t root);

}  // namespace kor::bench
