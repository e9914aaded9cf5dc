// How often the incoming calls of one conversation may ring, notify and
// open the incoming window: a server that announces call after call gets a
// few rings, then silence until the window has passed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace kor::lib {

class RingLimit {
 public:
  static constexpr size_t kRingsPerWindow = 3;
  static constexpr std::int64_t kWindowMs = 120000;

  // Whether an incoming call of the conversation may ring at now_ms (a
  // steady clock); one that may is counted.
  bool admit(const std::string& conversation, std::int64_t now_ms);

 private:
  std::map<std::string, std::deque<std::int64_t>> rung_;  // conversation -> times within the window
};

}  // namespace kor::lib
