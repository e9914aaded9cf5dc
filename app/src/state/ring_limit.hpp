// How often the incoming calls of one conversation may ring, notify and
// open the incoming window: only calls that rang here and ended with nobody
// here taking them count, so a person who calls back after a call that was
// answered or declined always rings, while a server that announces call
// after call gets a few rings, then silence until the window has passed.
// The calls held back are told as missed when they end, a few per window.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace kor::lib {

class RingLimit {
 public:
  static constexpr size_t kRingsPerWindow = 3;
  static constexpr std::int64_t kWindowMs = 120000;

  // A new incoming call of the conversation at now_ms (a steady clock):
  // whether it may ring. Either way it is followed until it ends.
  bool admit(const std::string& conversation, const std::string& call_id, std::int64_t now_ms);
  // The own user answered or declined the conversation's call (here or on
  // another device): it does not count when it ends. An empty id: the
  // conversation's latest call.
  void taken(const std::string& conversation, const std::string& call_id = "");
  // The call ended; one that rang and nobody took counts against its
  // conversation. Whether it may be told as missed: always, except past
  // the bound for calls that were held back.
  bool ended(const std::string& conversation, const std::string& call_id, std::int64_t now_ms);

 private:
  struct Followed {
    std::int64_t since = 0;
    bool held_back = false;
    bool taken = false;
  };
  static constexpr size_t kFollowedPerConversation = 4;

  void forget_before(std::int64_t now_ms);

  std::map<std::pair<std::string, std::string>, Followed> followed_;  // (conversation, call id)
  std::map<std::string, std::deque<std::int64_t>> rang_out_;          // conversation -> times within the window
  std::map<std::string, std::deque<std::int64_t>> told_held_back_;
};

}  // namespace kor::lib
