// How often the incoming calls of one conversation may ring, notify and
// open the incoming window: every call that rang here counts from the moment
// it rings, and stops counting only when the user answers or declines it on
// this device. So a person who calls back after a call that was taken here
// always rings, while a server that announces call after call (never ending
// them, ending them unanswered, or saying another device of the user took
// them) gets a few rings, then silence until the window has passed.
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
  // The own user answered or declined the conversation's call on this
  // device: it does not count. An empty id: the conversation's latest call.
  void taken(const std::string& conversation, const std::string& call_id = "");
  // The server says another device of the own user took the call: it is no
  // missed call, but it still counts, as only the server says so.
  void taken_elsewhere(const std::string& conversation, const std::string& call_id);
  // The call ended; one that nobody took here counts against its
  // conversation from now on. Whether it may be told as missed: always,
  // except past the bound for calls that were held back.
  bool ended(const std::string& conversation, const std::string& call_id, std::int64_t now_ms);

 private:
  struct Followed {
    std::int64_t since = 0;
    bool held_back = false;
    bool taken = false;
    bool taken_elsewhere = false;
  };
  static constexpr size_t kFollowedPerConversation = 4;

  void forget_before(std::int64_t now_ms);
  void uncount(const std::string& conversation, std::int64_t at_ms);

  std::map<std::pair<std::string, std::string>, Followed> followed_;  // (conversation, call id)
  std::map<std::string, std::deque<std::int64_t>> counted_;           // conversation -> times within the window
  std::map<std::string, std::deque<std::int64_t>> told_held_back_;
};

}  // namespace kor::lib
