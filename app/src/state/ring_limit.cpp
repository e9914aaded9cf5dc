#include "state/ring_limit.hpp"

namespace kor::lib {

bool RingLimit::admit(const std::string& conversation, std::int64_t now_ms) {
  for (auto it = rung_.begin(); it != rung_.end();) {
    auto& times = it->second;
    while (!times.empty() && now_ms - times.front() >= kWindowMs) times.pop_front();
    it = times.empty() ? rung_.erase(it) : std::next(it);
  }
  auto& times = rung_[conversation];
  if (times.size() >= kRingsPerWindow) return false;
  times.push_back(now_ms);
  return true;
}

}  // namespace kor::lib
