// The memory of a program with every process it started (web and network
// processes included): the sum of their proportional set sizes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kor::bench {

// Total PSS in kilobytes of `root` and all its descendants.
long tree_pss_kb(pid_t root);

// The memory of `root` and all its descendants counted once per resident
// page: what their total PSS would be if no process outside them shared a
// page with them. Unlike the PSS it does not fall when other programs map
// the same libraries (other web views on a busy machine take a share of the
// engine's code). -1 where the pages' frames cannot be read (needs root).
long tree_unique_kb(pid_t root);

// Both measures, each the median of a few seconds of samples: the engine
// collects and gives memory back in steps.
struct TreeMemory {
  long pss_kb = 0;
  long unique_kb = 0;
};
TreeMemory settled_tree_memory(pid_t root);

// The same process by process, with the part of each that is its own
// anonymous memory (the rest, shared libraries, is split with every other
// process that maps them, on this machine): "korvale 95.1 MB (anonymous
// 40.2), WebKitWebProces 201.3 MB (anonymous 150.0), ...".
std::string tree_pss_text(pid_t root);

}  // namespace kor::bench
