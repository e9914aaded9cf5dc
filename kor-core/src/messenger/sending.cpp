// Sending messages, reactions, edits and deletions, and the small
// conversation, read-mark, presence and directory requests.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "messenger/record_reader.hpp"
#include "messenger/requests.hpp"
#include "mls/crypto.hpp"
#include "session/connection.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

namespace kor::messenger {

namespace {
constexpr int kSendAttempts = 4;
// Settled posts whose records may wait in the MLS state (their settling in
// the store's journal) for a save of the store: beyond them the store is
// written at once, so a burst of sends does not make every write of
// "mls.secret" longer.
constexpr size_t kMaxSettledRecords = 32;
}

std::string new_message_id() { return tpm::random_id() + tpm::random_id(); }

Error held_error(const mls::RefusedChange& refused) {
  return Error("conversation_on_hold\x1f" "the change to its group at message " + std::to_string(refused.seq) +
               " was refused: this device could not check it");
}

std::optional<Outgoing> Messenger::encrypt_for_post(const std::string& conversation, const std::string& payload,
                                                    const std::string* unsent) {
  std::lock_guard lock(mls_mu_);
  // A closed state writes nothing: a generation spent now would be spent
  // again by the next messenger on the profile.
  if (closed_.load()) throw Error(kMessengerClosed);
  if (with_store([&](const LocalStore& s) {
        auto it = s.conversations.find(conversation);
        return it != s.conversations.end() && it->second.not_a_member;
      }))
    throw Error("not_a_member");
  mls::Group* group = nullptr;
  try {
    group = &mls::load_group(*mls_, mls::group_id_of(conversation));
  } catch (const std::exception&) {
  }
  if (!group || !group->is_active()) return std::nullopt;
  // A device that waits to join again the group a commit made writes
  // nothing in the group it is leaving: the message waits for the join.
  // Nor does one whose group the server went on without.
  if (left_behind(conversation) || awaits_other_person(conversation, *group) ||
      mls::awaited_group(*mls_, group->group_id()))
    return Outgoing{.wire = {}, .epoch = 0, .waiting = true};
  if (!put_out_removed(conversation, *group)) return std::nullopt;  // made again at the server's epoch
  auto news = observe_group(group->group_id(), *group);
  if (!news.empty()) {  // members of a group kept from before keys were remembered
    std::lock_guard store_lock(store_mu_);
    LocalConversation& c = entry(conversation);
    show_device_news(c, news, c.processed_seq, false);
  }
  refuse_unaccepted_keys(*group);
  with_store_mut([&](LocalStore& s) {
    if (auto c = s.conversations.find(conversation); c != s.conversations.end())
      c->second.key_change = false;  // a mark left by a device that is gone
  });
  if (waits_for_members(conversation, *group))
    return Outgoing{.wire = {}, .epoch = 0, .waiting = true, .for_members = true};
  Outgoing out;
  try {
    out.wire = group->encrypt(mls_->me(), Bytes(payload.begin(), payload.end()));
  } catch (const std::exception& e) {
    throw Error("encrypting: " + as_error(e).full());
  }
  if (unsent) {
    // The payload, and the digest of what it became, go to disk in the same
    // write that spends its generation, before the server can hold it.
    std::string digest = hex_encode(mls::hash(out.wire));
    std::optional<std::string> record = with_store_mut([&](LocalStore& s) -> std::optional<std::string> {
      auto c = s.conversations.find(conversation);
      if (c == s.conversations.end()) return std::nullopt;
      for (auto& u : c->second.unsent)
        if (u.id == *unsent) {
          u.after = u.wire.empty() ? c->second.processed_seq : std::min(u.after, c->second.processed_seq);
          u.digest = digest;
          u.wire = base64::encode_std(out.wire);
          u.epoch = static_cast<std::int64_t>(group->epoch());
          return outgoing_record(c->second, u);
        }
      return std::nullopt;
    });
    if (record) mls::keep_outgoing(*mls_, conversation, *unsent, *record);
  }
  // One flushed append to the state's journal: the group's next generation
  // and the payload's record together.
  mls::persist_by_journal(*mls_);
  out.epoch = group->epoch();
  return out;
}

bool Messenger::awaits_other_person(const std::string& conversation, const mls::Group& group) const {
  bool direct = false;
  std::vector<std::string> others = with_store([&](const LocalStore& s) {
    std::vector<std::string> out;
    auto it = s.conversations.find(conversation);
    if (it == s.conversations.end() || !it->second.info) return out;
    for (const auto& m : it->second.info->members)
      if (m.user_id != user_id_) out.push_back(m.user_id);
    direct = it->second.info->kind == "direct";
    return out;
  });
  if (others.empty()) return false;
  // The group's own word, not the server's list of its devices.
  std::set<std::string> present;
  for (const auto& m : group.members())
    if (auto identity = mls::credential_identity(m.credential)) present.insert(trust::user_of_identity(*identity));
  // A direct conversation waits for the other person; any conversation
  // waits while its group holds no device of another member: what is
  // written there would be read by nobody.
  if (direct) return std::any_of(others.begin(), others.end(), [&](const std::string& u) { return !present.count(u); });
  return std::none_of(others.begin(), others.end(), [&](const std::string& u) { return present.count(u); });
}

std::int64_t Messenger::send_payload(const std::string& conversation, const std::string& payload,
                                     std::optional<std::uint32_t> expires_in) {
  SendUnderWay send(*this);
  if (!send.admitted()) throw Error(kMessengerClosed);
  std::optional<std::int64_t> seq = post_payload(conversation, payload, expires_in, nullptr);
  if (!seq) throw Error("the other person has not joined the conversation yet");
  return *seq;
}

std::optional<std::int64_t> Messenger::post_payload(const std::string& conversation, const std::string& payload,
                                                    std::optional<std::uint32_t> expires_in,
                                                    const std::string* unsent, bool* maybe_posted) {
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    std::optional<Outgoing> out = encrypt_for_post(conversation, payload, unsent);
    if (!out) {
      sync(false);
      continue;
    }
    // The members' word that they took this device in may be on the server.
    if (out->waiting && out->for_members && attempt == 1) {
      sync(false);
      continue;
    }
    if (out->waiting) return std::nullopt;
    try {
      if (maybe_posted) *maybe_posted = true;
      json::Json answer = connection_->post(
          conversation_path(conversation, "/messages"),
          json::Json{{"epoch", out->epoch},
                     {"expires_in", expires_in.value_or(0)},
                     {"payload", base64::encode_std(out->wire)}});
      return int_or_zero(answer, "seq");
    } catch (const std::exception& e) {
      // A refusal of the server is an answer: the message is not there.
      const Error err = as_error(e);
      if (maybe_posted && err.api_error() && err.api_error()->status != 0) *maybe_posted = false;
      // The server went on past a change this device refused: no try here
      // can be taken until the group moves on, and the user is told why.
      if (is_epoch_conflict(e))
        if (auto refused = refused_change(conversation)) throw held_error(*refused);
      if (is_epoch_conflict(e) && attempt < kSendAttempts) {
        sync(false);
        continue;
      }
      throw err.context("sending the message");
    }
  }
  throw Error("the message could not be sent");
}

std::string outgoing_record(const LocalConversation& c, const Unsent& u) {
  std::string out = "{\"unsent\":";
  u.write(out);
  for (const auto& m : c.messages)
    if (m.mine && m.seq == 0 && m.id == u.id) {
      out += ",\"message\":";
      m.write(out);
      break;
    }
  out.push_back('}');
  return out;
}

std::optional<std::string> take_outgoing_record(LocalConversation& c, const std::string& record,
                                                const std::set<std::string>& settled) {
  json::Json v = json::parse(record);
  Unsent u = Unsent::from_json(v.at("unsent"));
  if (settled.count(u.id)) return u.id;
  auto message = v.find("message");
  auto known = std::find_if(c.messages.begin(), c.messages.end(), [&](const ChatMessage& m) { return m.id == u.id; });
  if (known != c.messages.end() && known->seq != 0) return u.id;  // settled before the crash
  if (known == c.messages.end() && message != v.end()) {
    ChatMessage own = ChatMessage::from_json(*message);
    if (own.id == u.id) c.messages.push_back(std::move(own));  // a record carries its own entry's message only
  }
  auto same = std::find_if(c.unsent.begin(), c.unsent.end(), [&](const Unsent& x) { return x.id == u.id; });
  if (same != c.unsent.end())
    *same = std::move(u);  // the record is the later word: its digest is of the last post
  else
    c.unsent.push_back(std::move(u));
  return std::nullopt;
}

std::optional<std::string> settle_journaled(LocalStore& s, const SettledPost& post, const std::string& user) {
  auto c = s.conversations.find(post.conversation);
  if (c == s.conversations.end()) return std::nullopt;
  try {
    if (auto settled = take_outgoing_record(c->second, post.record)) return settled;
    const std::string id = Unsent::from_json(json::parse(post.record).at("unsent")).id;
    for (const auto& u : c->second.unsent)
      if (u.id == id) return settle_posted(c->second, u.digest, post.seq, user);
  } catch (const std::exception&) {
    // Not a record of this program: its post is settled again from the MLS state.
  }
  return std::nullopt;
}

std::optional<std::string> settle_posted(LocalConversation& c, const std::string& digest, std::int64_t seq,
                                         const std::string& user) {
  auto u = std::find_if(c.unsent.begin(), c.unsent.end(), [&](const Unsent& x) { return x.digest == digest; });
  if (digest.empty() || u == c.unsent.end()) return std::nullopt;
  std::string id = u->id;
  auto own = std::find_if(c.messages.begin(), c.messages.end(),
                          [&](const ChatMessage& m) { return m.mine && m.seq == 0 && m.id == u->id; });
  if (own != c.messages.end()) {
    own->seq = seq;
  } else {
    json::Json p = json::parse(u->payload);
    operation_applies(c.messages, user, p);
  }
  c.unsent.erase(u);
  return id;
}

std::int64_t Messenger::send_stored(const std::string& conversation, Unsent unsent,
                                    std::optional<ChatMessage> message) {
  SendUnderWay send(*this);
  if (!send.admitted()) return keep_for_next_messenger(conversation, std::move(unsent), std::move(message));
  with_store_mut([&](LocalStore& s) {
    LocalConversation& c = entry(conversation);
    if (message) c.messages.push_back(std::move(*message));
    c.unsent.push_back(unsent);
    posting_.insert(unsent.id);
  });
  std::optional<std::int64_t> seq = post_stored(conversation, unsent, false);
  if (seq) return *seq;
  save();  // it waits on disk, and goes out after a restart too
  return 0;
}

std::int64_t Messenger::keep_for_next_messenger(const std::string& conversation, Unsent unsent,
                                                std::optional<ChatMessage> message) {
  // close() sets the closed flag under the MLS lock: held here, the save
  // below either comes before it or is not tried.
  std::lock_guard lock(mls_mu_);
  // Only where the next messenger sends it: a conversation the user is in.
  const bool kept = !closed_.load() && with_store_mut([&](LocalStore& s) {
    auto c = s.conversations.find(conversation);
    if (c == s.conversations.end() || c->second.not_a_member) return false;
    if (message) c->second.messages.push_back(std::move(*message));
    c->second.unsent.push_back(std::move(unsent));
    return true;
  });
  if (!kept) throw Error(kMessengerClosed);
  save();
  return 0;
}

std::optional<std::int64_t> Messenger::post_stored(const std::string& conversation, const Unsent& unsent,
                                                    bool queued) {
  bool maybe_posted = false;
  std::optional<std::uint32_t> expires_in;
  if (unsent.expires_in > 0) expires_in = unsent.expires_in;
  std::optional<std::int64_t> seq;
  try {
    if (!unsent.wire.empty()) seq = post_again(conversation, unsent, maybe_posted);
    if (!seq) seq = post_payload(conversation, unsent.payload, expires_in, &unsent.id, &maybe_posted);
  } catch (const std::exception& e) {
    // Only the server's own refusal ends a queued entry; anything else (no
    // group to use yet, a failed pass on the way) leaves it for a later pass.
    const Error err = as_error(e);
    const bool refused = err.api_error() && err.api_error()->status != 0 && !is_epoch_conflict(e);
    std::lock_guard mls_lock(mls_mu_);
    with_store_mut([&](LocalStore& s) {
      posting_.erase(unsent.id);
      auto c = s.conversations.find(conversation);
      if (c == s.conversations.end() || maybe_posted) return;  // settled by intake or the next start
      if (queued && !refused) return;
      std::erase_if(c->second.unsent, [&](const Unsent& u) { return u.id == unsent.id; });
      std::erase_if(c->second.messages,
                    [&](const ChatMessage& m) { return m.mine && m.seq == 0 && m.id == unsent.id; });
      mls::drop_outgoing(*mls_, conversation, unsent.id);
    });
    throw;
  }
  if (!seq) {
    with_store_mut([&](LocalStore&) { posting_.erase(unsent.id); });
    return std::nullopt;
  }
  settle_sent(conversation, unsent.id, *seq);
  return seq;
}

void Messenger::settle_sent(const std::string& conversation, const std::string& id, std::int64_t seq) {
  // The record on disk with its digest lets intake settle it again after a
  // crash, until the store is written with it settled (here, once a few
  // records wait); until then the journal entry settles it at the next
  // start without asking the server.
  const bool save_now = with_store_mut([&](LocalStore& s) {
    posting_.erase(id);
    settled_records_.emplace_back(conversation, id);
    bool journaled = true;
    auto c = s.conversations.find(conversation);
    if (c != s.conversations.end())
      for (const auto& u : c->second.unsent)
        if (u.id == id) {
          std::string record = outgoing_record(c->second, u);
          settle_posted(c->second, u.digest, seq, user_id_);
          journaled = journal_settled(conversation, record, seq);
          break;
        }
    return !journaled || settled_records_.size() >= kMaxSettledRecords;
  });
  if (save_now) save();
}

std::optional<std::int64_t> Messenger::post_again(const std::string& conversation, const Unsent& unsent,
                                                  bool& maybe_posted) {
  maybe_posted = true;
  try {
    json::Json answer = connection_->post(
        conversation_path(conversation, "/messages"),
        json::Json{{"epoch", unsent.epoch}, {"expires_in", unsent.expires_in}, {"payload", unsent.wire}});
    return int_or_zero(answer, "seq");
  } catch (const std::exception& e) {
    const Error err = as_error(e);
    if (!err.api_error() || err.api_error()->status == 0) throw err.context("sending the message");
    // Refused now, the first post may still have been stored before the
    // group or the membership changed.
    if (auto seq = find_own_post(conversation, unsent.after, unsent.digest)) return seq;
    if (is_epoch_conflict(e)) return std::nullopt;  // made anew at the group's epoch
    maybe_posted = false;
    throw err.context("sending the message");
  }
}

std::vector<std::pair<std::string, Unsent>> Messenger::take_leftovers(const std::vector<std::string>& not_caught_up) {
  std::vector<std::pair<std::string, Unsent>> out;
  std::lock_guard lock(store_mu_);
  for (auto& [id, c] : store_.conversations) {
    if (std::find(not_caught_up.begin(), not_caught_up.end(), id) != not_caught_up.end()) continue;
    if (c.not_a_member) continue;  // nothing goes where the user no longer is
    for (const auto& u : c.unsent)
      if (posting_.insert(u.id).second) out.emplace_back(id, u);
  }
  return out;
}

void Messenger::send_leftovers(const std::vector<std::pair<std::string, Unsent>>& leftovers) {
  SendUnderWay send(*this);
  if (!send.admitted()) {
    // Left for the next messenger on the profile.
    with_store_mut([&](LocalStore&) {
      for (const auto& [conversation, unsent] : leftovers) posting_.erase(unsent.id);
    });
    return;
  }
  for (const auto& [conversation, unsent] : leftovers) {
    try {
      post_stored(conversation, unsent, true);
    } catch (const std::exception& e) {
      diagnose("conversation " + conversation + ": an earlier message was not sent: " + as_error(e).full());
    }
  }
}

std::string message_payload(const ChatMessage& own) {
  json::Json p = json::Json::object();
  p["v"] = 1;
  p["id"] = own.id;
  p["ts"] = own.sent_at;
  p["expires_in"] = own.expires_at ? json::Json((*own.expires_at - own.sent_at) / 1000) : json::Json(nullptr);
  const std::string& text = own.body;
  if (const auto& file = own.file) {
    p["type"] = "file";
    p["body"] = text.empty() ? "\xF0\x9F\x93\x8E " + file->name : text;
    p["caption"] = text;
    p["file"] = json::Json{{"id", file->id},     {"name", file->name}, {"size", file->size},
                           {"mime", file->mime}, {"key", file->key},   {"sha256", file->sha256}};
  } else {
    p["type"] = "text";
    p["body"] = text;
  }
  return json::dump(p);
}

ChatMessage Messenger::send_message(const std::string& conversation, const std::string& text,
                                    std::optional<FileRef> file, std::optional<std::uint32_t> expires_in) {
  const std::string id = new_message_id();
  const auto ts = static_cast<std::int64_t>(util::now_ms());
  ChatMessage own;
  own.id = id;
  own.seq = 0;  // until the server's answer
  own.sender_user = user_id_;
  own.sender_name = member_name(conversation, user_id_);
  own.body = text;
  own.sent_at = ts;
  own.mine = true;
  own.verified = true;
  own.kind = file ? "file" : "text";
  own.file = std::move(file);
  if (expires_in) own.expires_at = ts + static_cast<std::int64_t>(*expires_in) * 1000;
  own.seq = send_stored(conversation, Unsent::of(id, message_payload(own), expires_in.value_or(0)), own);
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
  send_stored(conversation, Unsent::of(payload["id"].get<std::string>(), json::dump(payload), 0), std::nullopt);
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
  if (kind == "direct" && members.size() == 1)
    if (auto known = known_direct(members[0])) return *known;
  json::Json answer = connection_->post(
      "/conversations", json::Json{{"kind", kind}, {"members", members}, {"name", name}, {"topic", topic}});
  auto it = answer.is_object() ? answer.find("id") : answer.end();
  if (!answer.is_object() || it == answer.end() || !it->is_string()) throw Error("no id");
  std::string id = it->get<std::string>();
  if (!usable_conversation_id(id)) throw Error("no id");
  sync(false);
  return id;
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
