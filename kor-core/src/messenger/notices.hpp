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

struct CallNotice {
  bool incoming = true;  // else: ended
  std::string conversation;
  std::string call_id;
  std::string from;
  std::string kind;
  std::string title;

  json::OrderedJson to_json() const;
};

}  // namespace kor::messenger
