#include "state/ring_limit.hpp"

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
  drop_older(rang_out_, now_ms, kWindowMs);
  drop_older(told_held_back_, now_ms, kWindowMs);
}

bool RingLimit::admit(const std::string& conversation, const std::string& call_id, std::int64_t now_ms) {
  forget_before(now_ms);
  const bool rings = rang_out_[conversation].size() < kRingsPerWindow;
  if (rang_out_[conversation].empty()) rang_out_.erase(conversation);
  // A conversation follows its last few calls: an end the server never
  // announced must not keep an entry forever.
  auto first = followed_.lower_bound({conversation, ""});
  size_t count = 0;
  auto oldest = followed_.end();
  for (auto it = first; it != followed_.end() && it->first.first == conversation; ++it) {
    ++count;
    if (oldest == followed_.end() || it->second.since < oldest->second.since) oldest = it;
  }
  if (count >= kFollowedPerConversation && !followed_.count({conversation, call_id})) followed_.erase(oldest);
  followed_[{conversation, call_id}] = Followed{now_ms, !rings, false};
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
  if (latest != followed_.end()) latest->second.taken = true;
}

bool RingLimit::ended(const std::string& conversation, const std::string& call_id, std::int64_t now_ms) {
  forget_before(now_ms);
  auto it = followed_.find({conversation, call_id});
  if (it == followed_.end()) return true;
  const Followed call = it->second;
  followed_.erase(it);
  if (call.taken) return true;
  // Held back or not, an unanswered call keeps the conversation quiet.
  rang_out_[conversation].push_back(now_ms);
  if (!call.held_back) return true;
  auto& told = told_held_back_[conversation];
  if (told.size() >= kRingsPerWindow) return false;
  told.push_back(now_ms);
  return true;
}

}  // namespace kor::lib
