/*
 * Turns the server's JSON answers into typed records, and most of those back into JSON. Each
 * from_json sets up a RecordReader with the record's field names and fills a value from it; nested
 * records go through their own from_json, so a SyncAnswer pulls in its conversations, and these
 * their members and calls. Nothing here catches an exception, so one thrown for a nested record
 * ends the reading of the outer one too. Conversation names and topics, member display names and
 * device names are cleaned while reading, so to_json writes the cleaned text back, not what the
 * server sent.
 */
#include "messenger/records.hpp"

#include "messenger/record_reader.hpp"
#include "trust/known_devices.hpp"
#include "util/base64.hpp"
#include "util/clean_text.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::messenger {

namespace {

// Reads a JSON array into records through T::from_json, keeping the array's order. An empty array
// gives an empty vector, and an exception from one element gives up the whole list instead of
// skipping that element.
template <class T>
std::vector<T> list_of(const json::Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(T::from_json(item));
  return out;
}

// Keeps the key in the output with null for an absent text, where Member::to_json drops the key
// instead.
OJson opt_text(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

// Compared with utf8::length, not with the byte size, so a name in a multi-byte script is not cut
// earlier than a Latin one.
constexpr size_t kMaxDeviceNameChars = 64;

// A device's enrollment name as shown: cleaned as every name is, without
// spaces around it or anything past its first characters; empty when
// nothing is left. What it gives reads back the same through it.
std::string shown_device_name(const std::string& raw) {
  // Cleaning comes before counting, so removed characters and outer spaces use up none of the
  // limit: two spaces and 64 letters come back as the 64 letters, uncut.
  std::string text = util::trim_spaces(util::strip_controls(raw));
  // A cut can also end on a space: 63 letters, a space and a letter make 65, the prefix keeps the
  // letters and the space, and the second trim leaves 63.
  if (utf8::length(text) <= kMaxDeviceNameChars) return text;
  // A cut may leave a joiner with nothing after it.
  return util::trim_spaces(util::strip_controls(utf8::prefix(text, kMaxDeviceNameChars)));
}

}  // namespace

Member Member::from_json(const json::Json& v) {
  RecordReader r(v, "Member", {"user_id", "username", "display_name", "role", "read_seq", "avatar_at"}, 4);
  Member m;
  m.user_id = r.str("user_id");
  m.username = r.str("username");
  m.display_name = util::strip_controls(r.str("display_name"));
  m.role = r.str("role");
  // A member without a read mark counts as having read nothing; Messenger::mark_read later raises
  // this value in the kept copy and never lowers it.
  m.read_seq = r.i64_or("read_seq", 0);
  m.avatar_at = r.opt_str("avatar_at");
  return m;
}

OJson Member::to_json() const {
  OJson j = OJson::object();
  j["user_id"] = user_id;
  j["username"] = username;
  j["display_name"] = display_name;
  j["role"] = role;
  j["read_seq"] = read_seq;
  if (avatar_at) j["avatar_at"] = *avatar_at;
  return j;
}

CallParticipant CallParticipant::from_json(const json::Json& v) {
  RecordReader r(v, "CallParticipant", {"id", "user"}, 2);
  // Filled by position: both fields are strings, so swapping their declarations in the struct
  // would still compile and would exchange the two values.
  return CallParticipant{r.str("id"), r.str("user")};
}

OJson CallParticipant::to_json() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["user"] = user;
  return j;
}

CallInfo CallInfo::from_json(const json::Json& v) {
  RecordReader r(v, "CallInfo", {"id", "kind", "started_by", "answered", "participants"}, 3);
  CallInfo c;
  c.id = r.str("id");
  c.kind = r.str_or("kind", "");
  c.started_by = r.str("started_by");
  c.answered = r.boolean_or("answered", false);
  // Without this key the call is kept with an empty list, which to_json then writes as an empty
  // array.
  if (const json::Json* p = r.find("participants")) c.participants = list_of<CallParticipant>(*p);
  return c;
}

OJson CallInfo::to_json() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["kind"] = kind;
  j["started_by"] = started_by;
  j["answered"] = answered;
  OJson p = OJson::array();
  for (const auto& x : participants) p.push_back(x.to_json());
  j["participants"] = std::move(p);
  return j;
}

CallSummary CallSummary::from_json(const json::Json& v) {
  RecordReader r(v, "CallSummary", {"id", "started_by", "answered", "declined_by", "duration"}, 2);
  CallSummary c;
  c.id = r.str("id");
  c.started_by = r.str("started_by");
  c.answered = r.boolean_or("answered", false);
  c.declined_by = r.opt_str("declined_by");
  c.duration = r.u64("duration", 0);
  return c;
}

OJson CallSummary::to_json() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["started_by"] = started_by;
  j["answered"] = answered;
  j["declined_by"] = opt_text(declined_by);
  j["duration"] = duration;
  return j;
}

ConversationInfo ConversationInfo::from_json(const json::Json& v) {
  RecordReader r(v, "ConversationInfo",
                 {"id", "kind", "name", "topic", "created_by", "epoch", "last_seq", "members", "in_group",
                  "group_devices", "pending_removals", "call", "last_call", "device_names"},
                 11);
  ConversationInfo c;
  c.id = r.str("id");
  c.kind = r.str("kind");
  c.name = util::strip_controls(r.str("name"));
  c.topic = util::strip_controls(r.str("topic"));
  c.created_by = r.str("created_by");
  c.epoch = r.i64("epoch");
  c.last_seq = r.i64("last_seq");
  c.members = list_of<Member>(r.need("members"));
  c.in_group = r.boolean("in_group");
  c.group_devices = r.str_list("group_devices");
  c.pending_removals = r.str_list("pending_removals");
  // Both calls stay unset unless the server describes them, so a conversation without a call
  // differs from one whose call has no participants.
  if (const json::Json* call = r.present("call")) c.call = CallInfo::from_json(*call);
  if (const json::Json* last = r.present("last_call")) c.last_call = CallSummary::from_json(*last);
  // Read leniently, unlike the fields above: these names are only for display, so a value that is
  // not an object is ignored, and an unusable entry is skipped alone, without costing the
  // conversation. A name that cleaning leaves empty is dropped as well, so every name in the map
  // has text.
  if (const json::Json* names = r.present("device_names"); names && names->is_object())
    for (auto it = names->begin(); it != names->end(); ++it)
      if (it.value().is_string() && trust::valid_device_id(it.key()))
        if (std::string name = shown_device_name(it.value().get<std::string>()); !name.empty())
          c.device_names.emplace(it.key(), std::move(name));
  return c;
}

OJson ConversationInfo::to_json() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["kind"] = kind;
  j["name"] = name;
  j["topic"] = topic;
  j["created_by"] = created_by;
  j["epoch"] = epoch;
  j["last_seq"] = last_seq;
  OJson m = OJson::array();
  for (const auto& x : members) m.push_back(x.to_json());
  j["members"] = std::move(m);
  j["in_group"] = in_group;
  j["group_devices"] = group_devices;
  j["pending_removals"] = pending_removals;
  j["call"] = call ? call->to_json() : OJson(nullptr);
  j["last_call"] = last_call ? last_call->to_json() : OJson(nullptr);
  if (!device_names.empty()) {
    OJson names = OJson::object();
    // The map is sorted by device id, so equal contents are written in the same order whatever
    // order the server used.
    for (const auto& [device, name] : device_names) names[device] = name;
    j["device_names"] = std::move(names);
  }
  return j;
}

SyncAnswer SyncAnswer::from_json(const json::Json& v) {
  RecordReader r(v, "SyncAnswer", {"version", "conversations", "left"}, 3);
  SyncAnswer a;
  a.version = r.i64("version");
  // All or nothing: an exception from one conversation leaves the caller without the version too,
  // so it cannot take the new version while missing a conversation.
  a.conversations = list_of<ConversationInfo>(r.need("conversations"));
  a.left = r.str_list("left");
  return a;
}

ServerMessage ServerMessage::from_json(const json::Json& v) {
  RecordReader r(v, "ServerMessage", {"seq", "kind", "sender_user", "sender_device", "payload"}, 5);
  ServerMessage m;
  m.seq = r.i64("seq");
  m.kind = r.str("kind");
  m.sender_user = r.str("sender_user");
  m.sender_device = r.str("sender_device");
  // Decoded while reading, so the rest of the program handles raw bytes; an exception from
  // decoding gives up the whole entry.
  m.payload = base64::decode_std(r.str("payload"));
  return m;
}

Presence Presence::from_json(const json::Json& v) {
  RecordReader r(v, "Presence", {"users", "mine", "in_call"}, 1);
  Presence p;
  const json::Json& users = r.need("users");
  // Checked before the loop because items() also walks an array, with the positions "0", "1" as
  // keys: a list of statuses would otherwise pass for a map of users.
  if (!users.is_object()) invalid_type(users, "a map");
  for (const auto& [k, s] : users.items()) p.users[k] = read_string(s);
  p.mine = r.str_or("mine", "");
  p.in_call = r.boolean_or("in_call", false);
  return p;
}

OJson Presence::to_json() const {
  OJson j = OJson::object();
  OJson u = OJson::object();
  for (const auto& [k, s] : users) u[k] = s;
  j["users"] = std::move(u);
  j["mine"] = mine;
  j["in_call"] = in_call;
  return j;
}

DirectoryEntry DirectoryEntry::from_json(const json::Json& v) {
  RecordReader r(v, "DirectoryEntry", {"id", "username", "display_name", "department", "job_title", "avatar_at"}, 5);
  DirectoryEntry d;
  d.id = r.str("id");
  d.username = r.str("username");
  d.display_name = r.str("display_name");
  d.department = r.str("department");
  d.job_title = r.str("job_title");
  d.avatar_at = r.opt_str("avatar_at");
  return d;
}

OJson DirectoryEntry::to_json() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["username"] = username;
  j["display_name"] = display_name;
  j["department"] = department;
  j["job_title"] = job_title;
  j["avatar_at"] = opt_text(avatar_at);
  return j;
}

}  // namespace kor::messenger
