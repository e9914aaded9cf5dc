// The records the server sends: the change feed's answer with its
// conversation descriptions, message entries, presence and directory rows.
// Conversation descriptions are kept in the local store and written back in
// the same shape (to_json: keys in declaration order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/json.hpp"

namespace kor::messenger {

using OJson = json::OrderedJson;

struct Member {
  std::string user_id;
  std::string username;
  std::string display_name;
  std::string role;
  std::int64_t read_seq = 0;
  std::optional<std::string> avatar_at;

  static Member from_json(const json::Json& v);
  OJson to_json() const;  // avatar_at left out when absent
};

struct CallParticipant {
  std::string id;
  std::string user;

  static CallParticipant from_json(const json::Json& v);
  OJson to_json() const;
};

struct CallInfo {
  std::string id;
  std::string kind;
  std::string started_by;
  bool answered = false;
  std::vector<CallParticipant> participants;

  static CallInfo from_json(const json::Json& v);
  OJson to_json() const;
};

struct CallSummary {
  std::string id;
  std::string started_by;
  bool answered = false;
  std::optional<std::string> declined_by;
  std::uint64_t duration = 0;

  static CallSummary from_json(const json::Json& v);
  OJson to_json() const;
};

struct ConversationInfo {
  std::string id;
  std::string kind;
  std::string name;
  std::string topic;
  std::string created_by;
  std::int64_t epoch = -1;  // negative: the server holds no group yet
  std::int64_t last_seq = 0;
  std::vector<Member> members;
  bool in_group = false;
  std::vector<std::string> group_devices;
  std::vector<std::string> pending_removals;
  std::optional<CallInfo> call;
  std::optional<CallSummary> last_call;
  // Device id -> the name the device was enrolled under, where the server
  // gives one: shown beside the device id, never trusted on. Written only
  // when there is any; a name that is no text, or of a key that is no
  // device id, is left out.
  std::map<std::string, std::string> device_names;

  static ConversationInfo from_json(const json::Json& v);
  OJson to_json() const;  // absent call / last_call as null
};

// GET /sync.
struct SyncAnswer {
  std::int64_t version = 0;
  std::vector<ConversationInfo> conversations;
  std::vector<std::string> left;

  static SyncAnswer from_json(const json::Json& v);
};

// One entry of a conversation's message list.
struct ServerMessage {
  std::int64_t seq = 0;
  std::string kind;
  std::string sender_user;
  std::string sender_device;
  Bytes payload;  // standard base64 on the wire

  static ServerMessage from_json(const json::Json& v);
};

// GET /presence.
struct Presence {
  std::map<std::string, std::string> users;
  std::string mine;
  bool in_call = false;

  static Presence from_json(const json::Json& v);
  OJson to_json() const;
};

// One row of GET /directory.
struct DirectoryEntry {
  std::string id;
  std::string username;
  std::string display_name;
  std::string department;
  std::string job_title;
  std::optional<std::string> avatar_at;

  static DirectoryEntry from_json(const json::Json& v);
  OJson to_json() const;  // avatar_at null when absent
};

}  // namespace kor::messenger
