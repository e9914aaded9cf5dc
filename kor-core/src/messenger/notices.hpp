// What a sync pass leaves for the event pump: new messages of other people
// and call events, taken whole after each pass.
#pragma once

#include <optional>
#include <string>

#include "util/json.hpp"

namespace kor::messenger {

struct NewMessageNotice {
  std::string conversation;
  std::string kind;  // the conversation's kind; empty before its description is known
  std::string name;
  std::string sender_name;
  std::string body;
  std::optional<std::string> file_name;
  std::string message_kind;
  bool verified = true;  // the sender is the device it claims to be

  json::OrderedJson to_json() const;
};

// An incoming call, or the end of a call (`from`, `kind` and `title` of an
// ended call are filled too), or, with `answered_elsewhere`, a call the own
// user took from another device while this one was told it rings.
struct CallNotice {
  bool incoming = true;  // else: ended, or answered elsewhere
  std::string conversation;
  std::string call_id;
  std::string from;
  std::string kind;
  std::string title;
  bool answered_elsewhere = false;
  // Ended: someone else's call that the own user never took part in and that
  // its summary does not show as answered or declined.
  bool missed = false;

  json::OrderedJson to_json() const;
};

}  // namespace kor::messenger
