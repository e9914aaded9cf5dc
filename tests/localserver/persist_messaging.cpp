// The messaging side of the local server's saved state: conversations with
// their members, groups and messages, the change-feed version, what each user
// left, the history records, the attachments' index and every counter the
// server hands ids from, so that a restart neither loses a conversation nor
// hands an id out twice. Calls in progress and presence are not kept.
#include "persist.hpp"

#include "util/base64.hpp"

namespace kor::localserver {

using orgserver::Json;

namespace {

// message_of reads the same five keys with at(), which throws on a missing key. A key added in one
// has to be added in the other, and a state file written before the change then no longer loads.
Json message_json(const orgserver::StoredMessage& m) {
  return Json{{"seq", m.seq},
              {"kind", m.kind},
              {"sender_user", m.sender_user},
              {"sender_device", m.sender_device},
              {"payload", m.payload}};
}

// The values are passed by position, so their order here must follow the order of StoredMessage's
// fields.
orgserver::StoredMessage message_of(const Json& j) {
  return orgserver::StoredMessage{j.at("seq"), j.at("kind"), j.at("sender_user"), j.at("sender_device"),
                                  j.at("payload")};
}

// last_seq is written on its own and conversation_of takes it back as it stands, so numbering does
// not depend on which messages the list holds.
Json conversation_json(const orgserver::Conversation& c) {
  Json messages = Json::array();
  for (const auto& m : c.messages) messages.push_back(message_json(m));
  return Json{{"id", c.id},
              {"kind", c.kind},
              {"name", c.name},
              {"topic", c.topic},
              {"created_by", c.created_by},
              {"members", c.members},
              {"read_seq", c.read_seq},
              {"epoch", c.epoch},
              {"group_info", c.group_info},
              {"group_devices", c.group_devices},
              {"pending_removals", c.pending_removals},
              {"messages", messages},
              {"last_seq", c.last_seq},
              {"changed_at", c.changed_at},
              {"last_call", c.last_call}};
}

orgserver::Conversation conversation_of(const Json& j) {
  orgserver::Conversation c;
  c.id = j.at("id");
  c.kind = j.at("kind");
  c.name = j.at("name");
  c.topic = j.at("topic");
  c.created_by = j.at("created_by");
  // The vectors keep the order of the JSON array; group_devices goes into a set, where a repeated
  // id collapses into one.
  c.members = j.at("members").get<std::vector<std::string>>();
  c.read_seq = j.at("read_seq").get<std::map<std::string, std::int64_t>>();
  c.epoch = j.at("epoch");
  c.group_info = j.at("group_info");
  c.group_devices = j.at("group_devices").get<std::set<std::string>>();
  c.pending_removals = j.at("pending_removals").get<std::vector<std::string>>();
  for (const auto& m : j.at("messages")) c.messages.push_back(message_of(m));
  c.last_seq = j.at("last_seq");
  c.changed_at = j.at("changed_at");
  c.last_call = j.at("last_call");
  return c;
}

// A missing backup becomes null and an empty one becomes an empty string, so history_of can tell
// the two apart.
Json history_json(const orgserver::HistoryRecord& h) {
  return Json{{"key_id", h.key_id},
              {"wraps", h.wraps},
              // the backup is a binary blob: JSON holds it as base64
              {"backup", h.backup ? Json(base64::encode_std(to_bytes(*h.backup))) : Json(nullptr)},
              {"backup_key_id", h.backup_key_id},
              {"backup_updated", h.backup_updated},
              {"uploads", h.uploads}};
}

orgserver::HistoryRecord history_of(const Json& j) {
  orgserver::HistoryRecord h;
  h.key_id = j.at("key_id");
  h.wraps = j.at("wraps").get<std::map<std::string, std::string>>();
  // Only a string sets the backup; with null the optional stays empty.
  if (j.at("backup").is_string()) {
    Bytes b = base64::decode_std(j["backup"].get<std::string>());
    h.backup = std::string(b.begin(), b.end());
  }
  h.backup_key_id = j.at("backup_key_id");
  h.backup_updated = j.at("backup_updated");
  h.uploads = j.at("uploads");
  return h;
}

}  // namespace

// Conversations and sessions are written as arrays because each entry carries its own key (id or
// token), while history and attachments are objects keyed by user and attachment id. An
// attachment's path is left out: messaging_from_json builds it again from the folder, so the
// folder may be moved between runs.
Json messaging_to_json(const orgserver::State& st) {
  const orgserver::Messaging& m = st.messaging;
  Json conversations = Json::array();
  for (const auto& [id, c] : m.conversations) conversations.push_back(conversation_json(c));
  Json history = Json::object();
  for (const auto& [user, h] : st.history) history[user] = history_json(h);
  Json attachments = Json::object();
  for (const auto& [id, a] : st.attachments.objects)
    attachments[id] = Json{{"conversation", a.conversation}, {"length", a.length}, {"expires_ms", a.expires_ms}};
  Json sessions = Json::array();
  for (const auto& [token, s] : st.sessions)
    sessions.push_back(Json{{"token", s.token}, {"user_id", s.user_id}, {"device_id", s.device_id},
                            {"expires_ms", s.expires_ms}});
  return Json{{"version", m.version},
              {"next_id", m.next_id},
              {"next_call", m.next_call},
              {"turn_secret", m.turn_secret},
              {"conversations", conversations},
              {"left", m.left},
              {"history", history},
              {"history_stamps", st.history_stamps},
              {"attachments", attachments},
              {"next_attachment", st.attachments.next_id},
              {"sessions", sessions}};
}

// The attachment folder is set up before the JSON is looked at, so a first start without saved
// messaging still gets its folder and keeps its files. After that the keys are read with at(): a
// missing one throws and leaves st partly filled, so the caller should not go on with it.
void messaging_from_json(orgserver::State& st, const Json& j, const std::filesystem::path& attachment_dir) {
  std::filesystem::create_directories(attachment_dir);
  // create_directories leaves the mode of an existing folder alone, so the owner-only mode is set
  // each time.
  std::filesystem::permissions(attachment_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  st.attachments.dir = attachment_dir.string();
  st.attachments.keep_files = true;
  // Without a saved object, such as null on a first start, the counters keep the values st already
  // has.
  if (!j.is_object()) return;
  orgserver::Messaging& m = st.messaging;
  m.version = j.at("version");
  m.next_id = j.at("next_id");
  m.next_call = j.at("next_call");
  m.turn_secret = j.at("turn_secret");
  for (const auto& c : j.at("conversations")) {
    orgserver::Conversation conv = conversation_of(c);
    // The id is copied first because the move on the next line may empty conv.id.
    std::string id = conv.id;
    m.conversations[id] = std::move(conv);
  }
  m.left = j.at("left").get<std::map<std::string, std::map<std::string, std::int64_t>>>();
  for (const auto& [user, h] : j.at("history").items()) st.history[user] = history_of(h);
  st.history_stamps = j.at("history_stamps");
  for (const auto& [id, a] : j.at("attachments").items()) {
    orgserver::AttachmentObject& obj = st.attachments.objects[id];
    obj.conversation = a.at("conversation");
    obj.length = a.at("length");
    obj.expires_ms = a.at("expires_ms");
    // With the folder "/data/attachments" and the id "a1" the path becomes "/data/attachments/a1".
    obj.path = (attachment_dir / id).string();
  }
  st.attachments.next_id = j.at("next_attachment");
  // Sessions come back with their saved expiry and are not checked against the clock here, so one
  // that ran out while the server was down is loaded too.
  for (const auto& s : j.at("sessions"))
    st.sessions[s.at("token")] = orgserver::Session{s.at("token"), s.at("user_id"), s.at("device_id"), s.at("expires_ms")};
}

}  // namespace kor::localserver
