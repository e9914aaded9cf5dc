#include "state/ring_limit.hpp"

#include <algorithm>
#include <iterator>

namespace kor::lib {

namespace {

void drop_older(std::map<std::string, std::deque<std::int64_t>>& times_of, std::int64_t now_ms, std::int64_t window) {
  for (auto it = times_of.begin(); it != times_of.end();) {
    auto& times = it->second;
    while (!times.empty() && now_ms - times.front() >= window) times.pop_front();
    it = times.empty() ? times_of.erase(it) : std::next(it);
  }
}

}  // namespace

void RingLimit::forget_before(std::int64_t now_ms) {
  drop_older(counted_, now_ms, kWindowMs);
  drop_older(told_held_back_, now_ms, kWindowMs);
}

// Takes back the count a ring made at `at_ms`, if the window still holds it.
void RingLimit::uncount(const std::string& conversation, std::int64_t at_ms) {
  auto times = counted_.find(conversation);
  if (times == counted_.end()) return;
  auto at = std::find(times->second.begin(), times->second.end(), at_ms);
  if (at != times->second.end()) times->second.erase(at);
  if (times->second.empty()) counted_.erase(times);
}

bool RingLimit::admit(const std::string& conversation, const std::string& call_id, std::int64_t now_ms) {
  forget_before(now_ms);
  auto counted = counted_.find(conversation);
  const bool rings = counted == counted_.end() || counted->second.size() < kRingsPerWindow;
  // A conversation follows its last few calls: an end the server never
  // announced must not keep an entry forever. A call let go of that way
  // keeps its count until the window has passed.
  auto first = followed_.lower_bound({conversation, ""});
  size_t count = 0;
  auto oldest = followed_.end();
  for (auto it = first; it != followed_.end() && it->first.first == conversation; ++it) {
    ++count;
    if (oldest == followed_.end() || it->second.since < oldest->second.since) oldest = it;
  }
  auto known = followed_.find({conversation, call_id});
  if (known != followed_.end()) {
    // Announced again: it rang (or was held back) already.
    return !known->second.held_back;
  }
  if (count >= kFollowedPerConversation) followed_.erase(oldest);
  followed_[{conversation, call_id}] = Followed{now_ms, !rings, false, false};
  if (rings) counted_[conversation].push_back(now_ms);
  return rings;
}

void RingLimit::taken(const std::string& conversation, const std::string& call_id) {
  auto latest = followed_.end();
  for (auto it = followed_.lower_bound({conversation, ""}); it != followed_.end() && it->first.first == conversation;
       ++it) {
    if (!call_id.empty() ? it->first.second == call_id
                         : latest == followed_.end() || it->second.since >= latest->second.since)
      latest = it;
  }
  if (latest == followed_.end() || latest->second.taken) return;
  latest->second.taken = true;
  if (!latest->second.held_back) uncount(conversation, latest->second.since);
}

void RingLimit::taken_elsewhere(const std::string& conversation, const std::string& call_id) {
  auto it = followed_.find({conversation, call_id});
  if (it != followed_.end()) it->second.taken_elsewhere = true;
}

bool RingLimit::ended(const std::string& conversation, const std::string& call_id, std::int64_t now_ms) {
  forget_before(now_ms);
  auto it = followed_.find({conversation, call_id});
  if (it == followed_.end()) return true;
  const Followed call = it->second;
  followed_.erase(it);
  if (call.taken) return true;
  // Held back or not, a call nobody took here keeps the conversation quiet
  // for a window from its end.
  if (!call.held_back) uncount(conversation, call.since);
  counted_[conversation].push_back(now_ms);
  if (!call.held_back || call.taken_elsewhere) return true;
  auto& told = told_held_back_[conversation];
  if (told.size() >= kRingsPerWindow) return false;
  told.push_back(now_ms);
  return true;
}

}  // namespace kor::lib
