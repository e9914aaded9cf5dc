// The program's memory signed in to the test organisation server with a
// 1000-message conversation open, and again after the conversations were
// opened and left 100 times; then, with the long conversation open once
// more, in rounds taken in turn with a reference measured by the caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "process_memory.hpp"

namespace kor::bench {

struct ChatMemory {
  long open_kb = 0;            // total PSS with the long conversation open
  long after_switches_kb = 0;  // the same after 100 switches
  std::vector<TreeMemory> rounds;  // the long conversation open again, one a round
  std::string error;           // why there are no figures
  bool skipped = false;        // not measurable here (no root), not a failure
};

// `between` runs after each of the `rounds` measures of the program.
ChatMemory measure_chat_memory(const std::string& display, const std::string& program, int rounds,
                               const std::function<void()>& between);

}  // namespace kor::bench
