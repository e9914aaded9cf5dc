// Sending messages, reactions, edits and deletions, and the small
// conversation, read-mark, presence and directory requests.
#include "messenger/messenger.hpp"
#include "messenger/record_reader.hpp"
#include "messenger/requests.hpp"
#include "session/connection.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

namespace kor::messenger {

namespace {
constexpr int kSendAttempts = 4;
}

std::string new_message_id() { return tpm::random_id() + tpm::random_id(); }

std::int64_t Messenger::send_payload(const std::string& conversation, const std::string& payload,
                                     std::optional<std::uint32_t> expires_in) {
  const Bytes gid = mls::group_id_of(conversation);
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    Bytes wire;
    std::uint64_t epoch = 0;
    bool available = false;
    {
      std::lock_guard lock(mls_mu_);
      mls::Group* group = nullptr;
      try {
        group = &mls::load_group(*mls_, gid);
      } catch (const std::exception&) {
      }
      if (group && group->is_active()) {
        available = true;
        auto news = mls_->trust().observe(group->members());
        if (!news.empty()) {  // members of a group kept from before keys were remembered
          std::lock_guard store_lock(store_mu_);
          LocalConversation& c = entry(conversation);
          show_device_news(c, news, c.processed_seq, false);
        }
        refuse_unaccepted_keys(*group);
        try {
          wire = group->encrypt(mls_->me(), Bytes(payload.begin(), payload.end()));
        } catch (const std::exception& e) {
          throw Error("encrypting: " + as_error(e).full());
        }
        mls::persist(*mls_);
        epoch = group->epoch();
      }
    }
    if (!available) {
      sync(false);
      continue;
    }
    try {
      json::Json answer = connection_->post(
          conversation_path(conversation, "/messages"),
          json::Json{{"epoch", epoch}, {"expires_in", expires_in.value_or(0)}, {"payload", base64::encode_std(wire)}});
      return int_or_zero(answer, "seq");
    } catch (const std::exception& e) {
      if (is_epoch_conflict(e) && attempt < kSendAttempts) {
        sync(false);
        continue;
      }
      throw as_error(e).context("sending the message");
    }
  }
  throw Error("the message could not be sent");
}

ChatMessage Messenger::send_message(const std::string& conversation, const std::string& text,
                                    std::optional<FileRef> file, std::optional<std::uint32_t> expires_in) {
  const std::string id = new_message_id();
  const auto ts = static_cast<std::int64_t>(util::now_ms());
  json::Json p = json::Json::object();
  p["v"] = 1;
  p["id"] = id;
  p["ts"] = ts;
  p["expires_in"] = expires_in ? json::Json(*expires_in) : json::Json(nullptr);
  if (file) {
    p["type"] = "file";
    p["body"] = text.empty() ? "\xF0\x9F\x93\x8E " + file->name : text;
    p["caption"] = text;
    p["file"] = json::Json{{"id", file->id},     {"name", file->name}, {"size", file->size},
                           {"mime", file->mime}, {"key", file->key},   {"sha256", file->sha256}};
  } else {
    p["type"] = "text";
    p["body"] = text;
  }
  std::int64_t seq = send_payload(conversation, json::dump(p), expires_in);

  ChatMessage own;
  own.id = id;
  own.seq = seq;
  own.sender_user = user_id_;
  own.sender_name = member_name(conversation, user_id_);
  own.body = text;
  own.sent_at = ts;
  own.mine = true;
  own.verified = true;
  own.kind = file ? "file" : "text";
  own.file = std::move(file);
  if (expires_in) own.expires_at = ts + static_cast<std::int64_t>(*expires_in) * 1000;
  {
    std::lock_guard lock(store_mu_);
    entry(conversation).messages.push_back(own);
  }
  save();
  return message_for_ui(own);
}

void Messenger::send_operation(const std::string& conversation, json::Json payload) {
  payload["v"] = 1;
  payload["id"] = new_message_id();
  payload["ts"] = static_cast<std::int64_t>(util::now_ms());
  std::vector<ChatMessage> copy = with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    return it == s.conversations.end() ? std::vector<ChatMessage>{} : it->second.messages;
  });
  if (!operation_applies(copy, user_id_, payload)) throw Error("nothing to change");
  send_payload(conversation, json::dump(payload), std::nullopt);
  {
    std::lock_guard lock(store_mu_);
    auto it = store_.conversations.find(conversation);
    if (it != store_.conversations.end()) operation_applies(it->second.messages, user_id_, payload);
  }
  save();
}

void Messenger::edit_message(const std::string& conversation, const std::string& message, const std::string& body) {
  send_operation(conversation, json::Json{{"type", "edit"}, {"target", message}, {"body", body}});
}

void Messenger::delete_message(const std::string& conversation, const std::string& message) {
  send_operation(conversation, json::Json{{"type", "delete"}, {"target", message}, {"body", "\xF0\x9F\x97\x91"}});
}

void Messenger::react(const std::string& conversation, const std::string& message, const std::string& emoji,
                      bool on) {
  send_operation(conversation,
                 json::Json{{"type", "reaction"}, {"target", message}, {"emoji", emoji}, {"on", on}, {"body", emoji}});
}

std::string Messenger::create_conversation(const std::string& kind, const std::string& name,
                                           const std::string& topic, const std::vector<std::string>& members) {
  json::Json answer = connection_->post(
      "/conversations", json::Json{{"kind", kind}, {"members", members}, {"name", name}, {"topic", topic}});
  auto it = answer.is_object() ? answer.find("id") : answer.end();
  if (!answer.is_object() || it == answer.end() || !it->is_string()) throw Error("no id");
  std::string id = it->get<std::string>();
  sync(false);
  return id;
}

void Messenger::leave_conversation(const std::string& conversation) {
  connection_->delete_(conversation_path(conversation, "/members/" + percent_encode(user_id_)));
  sync(false);
}

bool Messenger::mark_read(const std::string& conversation) {
  std::int64_t own = 0, newest = 0;
  {
    std::lock_guard lock(store_mu_);
    auto it = store_.conversations.find(conversation);
    if (it == store_.conversations.end()) return false;
    if (it->second.info)
      for (const auto& m : it->second.info->members)
        if (m.user_id == user_id_) {
          own = m.read_seq;
          break;
        }
    for (const auto& m : it->second.messages) newest = std::max(newest, m.seq);
  }
  if (own >= newest) return false;
  connection_->post_ok(conversation_path(conversation, "/read"), json::Json{{"seq", newest}});
  {
    std::lock_guard lock(store_mu_);
    auto it = store_.conversations.find(conversation);
    if (it != store_.conversations.end() && it->second.info)
      for (auto& m : it->second.info->members)
        if (m.user_id == user_id_) {
          m.read_seq = std::max(m.read_seq, newest);
          break;
        }
  }
  save();
  return true;
}

void Messenger::set_presence(const std::string& status) {
  connection_->put_ok("/me/presence", json::Json{{"status", status}});
}

Presence Messenger::presence() const {
  return session::read_answer<Presence>(
      connection_->client().send(connection_->authorize(connection_->request("GET", "/presence"))));
}

std::vector<DirectoryEntry> Messenger::directory(const std::string& query) const {
  json::Json answer = connection_->get("/directory?q=" + percent_encode(query));
  if (!answer.is_object() || !answer.contains("users")) throw Error("missing field `users`");
  const json::Json& users = answer["users"];
  if (!users.is_array()) invalid_type(users, "a sequence");
  std::vector<DirectoryEntry> out;
  for (const auto& u : users) out.push_back(DirectoryEntry::from_json(u));
  return out;
}

}  // namespace kor::messenger
