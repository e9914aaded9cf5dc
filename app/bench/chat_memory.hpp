// The program's memory signed in to the test organisation server with a
// 1000-message conversation open, and again after the conversations were
// opened and left 100 times.
#pragma once

#include <string>

namespace kor::bench {

struct ChatMemory {
  long open_kb = 0;            // total PSS with the long conversation open
  long after_switches_kb = 0;  // the same after 100 switches
  std::string error;           // why there are no figures
  bool skipped = false;        // not measurable here (no root), not a failure
};

ChatMemory measure_chat_memory(const std::string& display, const std::string& program);

}  // namespace kor::bench
