// Member devices and their keys as a conversation shows them: the system
// messages for a new device of a known user, a device whose key changed and
// a join into a group that contradicts the remembered devices, the check
// that keeps messages out of a group with an unaccepted device, the group's
// devices with their fingerprints, and the user's acceptance of one device.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"
#include "util/clean_text.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::messenger {

namespace {

// The body codes of system messages; the front end words them in the
// user's language.
constexpr const char* kDeviceAdded = "device_added";
constexpr const char* kOwnDeviceAdded = "own_device_added";  // a new device of this user
constexpr const char* kKeyChanged = "key_changed";
constexpr const char* kSecurityChanged = "security_changed";
constexpr const char* kKeyAccepted = "key_accepted";
constexpr const char* kDeviceRemoved = "device_removed";
constexpr const char* kFormerMember = "former_member";
constexpr const char* kChangeRefused = "change_refused";
constexpr const char* kChangeRefusedBy = "change_refused_by";

// Tries of a removal that meets another commit at the server.
constexpr int kRemovalAttempts = 3;
constexpr const char* kDeviceJoined = "device_joined";
constexpr const char* kUnlistedDevice = "unlisted_device";
constexpr const char* kDeviceVouched = "device_vouched";
constexpr size_t kMaxShownIdentityChars = 100;

// The text a note shows for a device: its identity, or what a hostile
// credential made of one, without controls and cut short.
std::string shown_identity(const std::string& identity) {
  std::string text = util::strip_controls(identity);
  if (utf8::length(text) > kMaxShownIdentityChars) text = utf8::prefix(text, kMaxShownIdentityChars);
  return text;
}

// The device part of an identity (after its user part); empty when it has none.
std::string device_part(const std::string& identity) {
  const std::string user = trust::user_of_identity(identity);
  return identity.size() > user.size() ? identity.substr(user.size() + 1) : "";
}

// Notes are looked up among notes only: no member's message can stand in for one.
bool has_note(const std::vector<ChatMessage>& messages, const std::string& id) {
  return std::any_of(messages.rbegin(), messages.rend(), [&](const ChatMessage& m) { return is_note(m) && m.id == id; });
}

// The device a note of this device is about: what follows
// "system-<seq>-<code>-" (and the time of key_accepted and device_removed).
std::string note_subject(const ChatMessage& m) {
  std::string prefix = "system-" + std::to_string(m.seq) + "-" + m.body + "-";
  if (m.id.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = m.id.substr(prefix.size());
  if (m.body == kKeyAccepted || m.body == kDeviceRemoved || m.body == kDeviceVouched) {
    auto dash = rest.find('-');
    rest = dash == std::string::npos ? "" : rest.substr(dash + 1);
  }
  return rest;
}

// True when a hold of this device is already shown and not accepted since.
bool hold_shown(const std::vector<ChatMessage>& messages, const std::string& identity) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->kind != "system") continue;
    if (it->body != kKeyAccepted && it->body != kKeyChanged && it->body != kDeviceAdded &&
        it->body != kOwnDeviceAdded && it->body != kDeviceRemoved && it->body != kUnlistedDevice &&
        it->body != kDeviceVouched)
      continue;
    const std::string subject = note_subject(*it);
    if (it->body == kKeyAccepted && subject.empty()) return false;  // an earlier acceptance of every device
    if (subject != identity) continue;
    // Accepted, vouched for or removed since, a device that shows up held again is shown again.
    return it->body != kKeyAccepted && it->body != kDeviceRemoved && it->body != kDeviceVouched;
  }
  return false;
}

}  // namespace

std::string Messenger::enrolled_name(const LocalConversation& c, const std::string& identity) {
  const std::string device = device_part(identity);
  if (c.info)
    if (auto it = c.info->device_names.find(device); it != c.info->device_names.end()) return it->second;
  return device;
}

std::string Messenger::name_in(const LocalConversation& c, const std::string& user) {
  if (c.info)
    for (const auto& m : c.info->members)
      if (m.user_id == user) return m.display_name;
  return "?";
}

void Messenger::show_device_news(LocalConversation& c, const std::vector<trust::DeviceNews>& news, std::int64_t seq,
                                 bool joined, bool contradicted) {
  bool changed_key = false;
  bool holds = false;
  std::vector<ChatMessage> shown;
  for (const auto& n : news) {
    const auto name = trust::split_identity(n.identity);
    const std::string user = name ? name->user : "";
    const bool listed = name && c.info &&
                        std::any_of(c.info->members.begin(), c.info->members.end(),
                                    [&](const Member& m) { return m.user_id == name->user; });
    if (n.kind == trust::DeviceNews::Kind::joined) {
      ChatMessage note = device_note(kDeviceJoined, seq, n.identity, user, name_in(c, user));
      note.device_name = name ? enrolled_name(c, n.identity) : "";
      shown.push_back(std::move(note));
      continue;
    }
    holds = true;
    const bool changed = n.kind == trust::DeviceNews::Kind::key_changed;
    changed_key = changed_key || changed;
    if (hold_shown(c.messages, n.identity)) continue;
    if (!listed && !n.identity.empty()) {
      // Nobody the conversation lists: named by what its credential says.
      ChatMessage note = device_note(kUnlistedDevice, seq, n.identity, user, "");
      note.device_name = shown_identity(n.identity);
      shown.push_back(std::move(note));
      continue;
    }
    const char* code = changed ? kKeyChanged : user == user_id_ ? kOwnDeviceAdded : kDeviceAdded;
    ChatMessage note = device_note(code, seq, n.identity, user, name_in(c, user));
    note.device_name = enrolled_name(c, n.identity);
    shown.push_back(std::move(note));
  }
  if (joined && (changed_key || contradicted))
    shown.insert(shown.begin(), device_note(kSecurityChanged, seq, "", "", ""));
  if (holds) c.key_change = true;
  for (auto& m : shown)
    if (!has_note(c.messages, m.id)) c.messages.push_back(std::move(m));
}

std::optional<std::string> Messenger::conversation_of_group(const Bytes& group_id) const {
  return with_store([&](const LocalStore& s) -> std::optional<std::string> {
    for (const auto& [id, c] : s.conversations)
      if (mls::group_id_of(id) == group_id) return id;
    return std::nullopt;
  });
}

std::set<std::string> Messenger::listed_users(const std::string& conversation) const {
  std::set<std::string> users{user_id_};
  with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    if (it != s.conversations.end() && it->second.info)
      for (const auto& m : it->second.info->members) users.insert(m.user_id);
  });
  return users;
}

std::vector<trust::DeviceNews> Messenger::observe_group(const Bytes& group_id, const mls::Group& group, bool strict) {
  trust::DeviceTrust trust = trust::device_trust(*mls_);
  auto members = group.members();
  const auto conversation = conversation_of_group(group_id);
  // A group no conversation of this device names lists nobody but this user.
  const std::set<std::string> listed = listed_users(conversation.value_or(""));
  std::optional<std::set<std::string>> before;
  if (const auto* roster = trust.roster(group_id); roster && !roster->empty()) before = *roster;
  auto news = trust.observe(members, strict, &listed);
  trust.note_roster(group_id, members);
  if (!before) return news;
  // Every device that came in since the last look is announced, trusted or not.
  for (const auto& member : members) {
    trust::SeenMember m = trust::seen_member(member);
    if (before->count(m.identity) || m.identity == mls_->identity || !trust.trusted(m)) continue;
    if (std::none_of(news.begin(), news.end(), [&](const trust::DeviceNews& n) { return n.identity == m.identity; }))
      news.push_back({trust::DeviceNews::Kind::joined, m.identity});
  }
  if (conversation) note_first_contact(*conversation, members, &*before, news);
  return news;
}

void Messenger::show_former_member(LocalConversation& c, const ChatMessage& late) {
  ChatMessage note = device_note(kFormerMember, late.seq, late.id, late.sender_user, late.sender_name);
  if (!has_note(c.messages, note.id)) c.messages.push_back(std::move(note));
}

void Messenger::show_refused_change(LocalConversation& c, std::int64_t seq, const std::string& cause) {
  // Named by who made it, or on whose word it was made, when that is known.
  ChatMessage note = cause.empty() ? device_note(kChangeRefused, seq, "", "", "")
                                   : device_note(kChangeRefusedBy, seq, "", cause, name_in(c, cause));
  if (!has_note(c.messages, device_note(kChangeRefused, seq, "", "", "").id) && !has_note(c.messages, note.id))
    c.messages.push_back(std::move(note));
}

void Messenger::show_group_info_note(LocalConversation& c, const char* code, std::int64_t seq,
                                     const std::string& identity) {
  const auto name = trust::split_identity(identity);
  const std::string user = name ? name->user : "";
  ChatMessage note = device_note(code, seq, identity, user, user.empty() ? "" : name_in(c, user));
  note.device_name = name ? name->device : shown_identity(identity);
  // Once per signer since the group was last joined, whatever came in between.
  const std::string suffix = std::string("-") + code + (identity.empty() ? "" : "-" + identity);
  if (std::none_of(c.messages.begin(), c.messages.end(), [&](const ChatMessage& m) {
        return m.kind == "system" && m.body == code && m.seq >= c.joined_seq && m.id.ends_with(suffix);
      }))
    c.messages.push_back(std::move(note));
}

void Messenger::look_again_at_holds(const std::string& conversation) {
  if (!with_store([&](const LocalStore& s) {
        auto it = s.conversations.find(conversation);
        return it != s.conversations.end() && it->second.key_change;
      }))
    return;
  std::lock_guard lock(mls_mu_);
  const mls::Group* group = nullptr;
  try {
    group = &mls::load_group(*mls_, mls::group_id_of(conversation));
  } catch (const std::exception&) {
    return;
  }
  auto news = observe_group(group->group_id(), *group);
  const bool held = !trust::device_trust(*mls_).waiting(group->members()).empty();
  with_store_mut([&](LocalStore& s) {
    LocalConversation& c = entry(conversation);
    if (!news.empty()) show_device_news(c, news, c.processed_seq, false);
    c.key_change = held;
  });
  mls::persist(*mls_);
}

void Messenger::refuse_unaccepted_keys(const mls::Group& group) {
  // Members never looked at are taken on first sight, or held; either way
  // the conversation says so before anything goes out.
  auto news = observe_group(group.group_id(), group);
  if (!news.empty())
    if (auto conversation = conversation_of_group(group.group_id())) {
      std::lock_guard lock(store_mu_);
      LocalConversation& c = entry(*conversation);
      std::int64_t seq = c.processed_seq;
      show_device_news(c, news, seq, false);
    }
  if (!trust::device_trust(*mls_).untrusted(group.members()).empty()) throw Error("key_change_pending");
}

std::vector<std::pair<std::string, bool>> Messenger::groups_holding(const std::string& identity, const Bytes& key,
                                                                    const std::string& except) {
  std::vector<std::string> ids = with_store([](const LocalStore& s) {
    std::vector<std::string> out;
    for (const auto& [id, c] : s.conversations) out.push_back(id);
    return out;
  });
  std::vector<std::pair<std::string, bool>> out;
  trust::DeviceTrust trust = trust::device_trust(*mls_);
  for (const auto& id : ids) {
    if (id == except) continue;
    try {
      const mls::Group& group = mls::load_group(*mls_, mls::group_id_of(id));
      auto members = group.members();
      if (std::any_of(members.begin(), members.end(), [&](const mls::Member& m) {
            trust::SeenMember seen = trust::seen_member(m);
            return seen.identity == identity && seen.key == key;
          }))
        out.emplace_back(id, !trust.waiting(members).empty());
    } catch (const std::exception&) {
      // No usable group here: nothing it could show.
    }
  }
  return out;
}

void Messenger::show_accepted(LocalConversation& c, const char* code, const std::string& identity,
                              const std::string& name, bool still_held) {
  c.key_change = still_held;
  std::int64_t seq = c.processed_seq;
  for (const auto& m : c.messages) seq = std::max(seq, m.seq);
  const std::string user = trust::user_of_identity(identity);
  ChatMessage note =
      device_note(code, seq, std::to_string(util::now_ms()) + "-" + identity, user, name_in(c, user));
  note.device_name = name;
  c.messages.push_back(std::move(note));
}

void Messenger::accept_key_change(const std::string& conversation, const std::string& device,
                                  const std::string& fingerprint, const std::string& name_given) {
  if (fingerprint.empty()) throw Error("the fingerprint that was shown is missing");
  std::vector<std::string> vouch_in;
  std::string vouch;
  {
    std::lock_guard lock(mls_mu_);
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    trust::DeviceTrust trust = trust::device_trust(*mls_);
    auto members = group.members();
    std::vector<trust::SeenMember> waiting;
    for (auto& m : trust.untrusted(members))
      if (m.identity == device && std::none_of(waiting.begin(), waiting.end(), [&](const trust::SeenMember& w) {
            return w.key == m.key;
          }))
        waiting.push_back(std::move(m));
    // This device's own name under another key is never taken on, nor a
    // name that does not split into a user and a device.
    const auto name = trust::split_identity(device);
    if (waiting.empty() || device == mls_->identity || !name) throw Error("nothing to change");
    if (waiting.size() > 1) throw Error("the device is in the group under more than one key");
    if (trust::fingerprint(device, waiting[0].key) != fingerprint)
      throw Error("the device's key changed since it was shown");
    const bool was_new = !mls_->known.keys.count(device);
    trust.accept(waiting);
    const bool still_untrusted = !trust.waiting(members).empty();
    auto elsewhere = groups_holding(device, waiting[0].key, conversation);
    with_store_mut([&](LocalStore& s) {
      show_accepted(entry(conversation), kKeyAccepted, device, "", still_untrusted);
      for (const auto& [id, held] : elsewhere) show_accepted(entry(id), kKeyAccepted, device, "", held);
    });
    // A new device of this user: the others may take it on on this
    // device's word, in each conversation it reads.
    if (name->user == user_id_ && was_new) {
      const std::string enrolled =
          with_store([&](const LocalStore& s) {
            auto it = s.conversations.find(conversation);
            return it == s.conversations.end() ? name->device : enrolled_name(it->second, device);
          });
      vouch_in.push_back(conversation);
      for (const auto& [id, held] : elsewhere) vouch_in.push_back(id);
      vouch = json::Json{{"type", "vouch"},
                         {"v", 1},
                         {"device", device},
                         {"key", base64::encode_std(waiting[0].key)},
                         {"name", name_given.empty() ? enrolled : name_given}}
                  .dump();
    }
  }
  // The acceptance reaches "mls.secret" before the message store: a stop in
  // between leaves the key accepted and only the store's hold mark behind,
  // which the next start drops; the other way round the hold came back.
  {
    std::lock_guard lock(mls_mu_);
    mls::persist(*mls_);
  }
  save();
  for (const auto& id : vouch_in) {
    try {
      send_payload(id, vouch, std::nullopt);
    } catch (const std::exception& e) {
      diagnose("conversation " + id + ": vouching for " + device + ": " + as_error(e).full());
    }
  }
}

std::optional<std::pair<std::string, std::string>> Messenger::take_vouch(const std::string& conversation,
                                                                         const trust::SeenMember& voucher,
                                                                         const json::Json& payload) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto device = text("device");
  const auto key = text("key");
  const std::string name = text("name").value_or("");
  if (!device || !key) return std::nullopt;
  Bytes claimed;
  try {
    claimed = base64::decode_std(*key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Exactly the key of the device's one leaf in this group.
  const mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
  std::vector<trust::SeenMember> leaves;
  for (const auto& m : group.members())
    if (trust::SeenMember seen = trust::seen_member(m); seen.identity == *device) leaves.push_back(std::move(seen));
  if (leaves.size() != 1 || leaves[0].key != claimed) return std::nullopt;
  const std::string shown = utf8::valid(name) ? util::strip_controls(name) : "";
  if (!trust::device_trust(*mls_).vouch(voucher, leaves[0], shown)) return std::nullopt;
  return std::make_pair(*device, shown);
}

void Messenger::remove_held_device(const std::string& conversation, const std::string& device,
                                   const std::string& fingerprint) {
  // No sync pass commits in between: the removal is made at the epoch it read.
  std::lock_guard sync_lock(sync_mu_);
  const auto info = with_store([&](const LocalStore& s) -> std::optional<ConversationInfo> {
    auto it = s.conversations.find(conversation);
    return it == s.conversations.end() ? std::nullopt : it->second.info;
  });
  if (!info) throw Error("not a conversation of this device");
  std::optional<std::vector<std::pair<std::string, bool>>> elsewhere;
  for (int attempt = 1; attempt <= kRemovalAttempts && !elsewhere; ++attempt) {
    fetch_messages(conversation);
    std::lock_guard lock(mls_mu_);
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    // This device's own name under another key goes with the next sync pass.
    if (device == mls_->identity) throw Error("nothing to change");
    trust::DeviceTrust trust = trust::device_trust(*mls_);
    bool held = false;
    std::vector<std::uint32_t> leaves;
    std::optional<trust::SeenMember> removed;
    for (const auto& member : group.members()) {
      trust::SeenMember m = trust::seen_member(member);
      if (m.identity != device || trust.trusted(m)) continue;
      held = true;
      if (trust::fingerprint(m.identity, m.key) == fingerprint) {
        leaves.push_back(member.index);
        removed = m;
      }
    }
    if (!held) throw Error("nothing to change");
    if (leaves.empty()) throw Error("the device's key changed since it was shown");
    if (!commit_removal(*info, group, leaves, device_ids_leaving(group, leaves))) continue;
    // Removed for good, like an acceptance: in every conversation, and again
    // whenever it comes back, until the user takes it back.
    trust.remove(*removed);
    mls::persist(*mls_);
    const bool still_held = !trust.waiting(group.members()).empty();
    const std::string user = trust::user_of_identity(device);
    elsewhere = groups_holding(device, removed->key, conversation);
    with_store_mut([&](LocalStore&) {
      LocalConversation& c = entry(conversation);
      c.key_change = still_held;
      std::int64_t seq = c.processed_seq;
      for (const auto& m : c.messages) seq = std::max(seq, m.seq);
      ChatMessage note =
          device_note(kDeviceRemoved, seq, std::to_string(util::now_ms()) + "-" + device, user, name_in(c, user));
      note.device_name = enrolled_name(c, device);
      c.messages.push_back(std::move(note));
      for (const auto& [id, held_there] : *elsewhere) {
        LocalConversation& other = entry(id);
        show_accepted(other, kDeviceRemoved, device, enrolled_name(other, device), held_there);
      }
    });
    save();
  }
  if (!elsewhere) throw Error("the conversation keeps changing; removing later");
  // The other groups let it go now where they can; any left goes before
  // this device next sends there.
  for (const auto& [id, held_there] : *elsewhere) {
    try {
      fetch_messages(id);
      std::lock_guard lock(mls_mu_);
      put_out_removed(id, mls::load_group(*mls_, mls::group_id_of(id)));
    } catch (const std::exception& e) {
      diagnose("conversation " + id + ": removing " + device + ": " + as_error(e).full());
    }
  }
}

std::vector<std::string> Messenger::device_ids_leaving(const mls::Group& group,
                                                       const std::vector<std::uint32_t>& leaves) const {
  // The server files group devices by device id alone: it hears of one only
  // when no leaf that stays, of any user, has the same id, and never of this
  // device's own.
  const auto members = group.members();
  std::vector<std::string> out;
  for (const auto& m : members) {
    if (std::find(leaves.begin(), leaves.end(), m.index) == leaves.end()) continue;
    const std::string id = device_part(trust::seen_member(m).identity);
    const bool id_stays = std::any_of(members.begin(), members.end(), [&](const mls::Member& other) {
      return std::find(leaves.begin(), leaves.end(), other.index) == leaves.end() &&
             device_part(trust::seen_member(other).identity) == id;
    });
    if (!id.empty() && id != device_id_ && !id_stays && std::find(out.begin(), out.end(), id) == out.end())
      out.push_back(id);
  }
  return out;
}

bool Messenger::put_out_removed(const std::string& conversation, mls::Group& group) {
  if (!group.is_active()) return true;
  trust::DeviceTrust trust = trust::device_trust(*mls_);
  std::vector<std::uint32_t> leaves;
  for (const auto& member : group.members())
    if (member.index != group.own_leaf() && trust.removed(trust::seen_member(member))) leaves.push_back(member.index);
  if (leaves.empty()) return true;
  ConversationInfo info;
  info.id = conversation;
  return commit_removal(info, group, leaves, device_ids_leaving(group, leaves));
}

void Messenger::take_back_device(const std::string& device) {
  std::vector<std::string> holding;
  {
    std::lock_guard lock(mls_mu_);
    auto it = mls_->known.removed.find(device);
    if (it == mls_->known.removed.end()) throw Error("nothing to change");
    for (const auto& [id, held] : groups_holding(device, it->second.key, "")) holding.push_back(id);
    trust::device_trust(*mls_).take_back(device);
    mls::persist(*mls_);
  }
  // Back in a group, it is held and shown like any new device.
  with_store_mut([&](LocalStore&) {
    for (const auto& id : holding) entry(id).key_change = true;
  });
  for (const auto& id : holding) look_again_at_holds(id);
  save();
}

std::vector<MemberDevice> Messenger::member_devices(const std::string& conversation) {
  std::vector<MemberDevice> out;
  {
    std::lock_guard lock(mls_mu_);
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    trust::DeviceTrust trust = trust::device_trust(*mls_);
    for (const auto& member : group.members()) {
      trust::SeenMember m = trust::seen_member(member);
      MemberDevice d;
      d.identity = m.identity;
      const auto name = trust::split_identity(m.identity);
      d.user_id = name ? name->user : "";
      d.device_id = name ? name->device : "";
      d.fingerprint = trust::fingerprint(m.identity, m.key);
      if (trust.removed_by_owner(m)) {
        d.state = "owner_removed";  // back for now; it goes before anything is sent
        d.since = mls_->known.owner_removed.at(m.identity).since_ms;
      } else if (trust.removed(m)) {
        d.state = "removed";  // back for now; it goes before anything is sent
        d.since = mls_->known.removed.at(m.identity).since_ms;
      } else if (trust.trusted(m)) {
        d.state = m.identity == mls_->identity ? "this_device" : "accepted";
        d.first_contact = d.state == "accepted" && mls_->known.first_sight.count(m.identity);
        if (auto given = mls_->known.names.find(m.identity); given != mls_->known.names.end()) d.name = given->second;
      } else {
        d.state = mls_->known.keys.count(m.identity) || m.identity == mls_->identity ? "key_changed" : "new_device";
        if (auto held = mls_->known.held.find(m.identity); held != mls_->known.held.end() && held->second.key == m.key)
          d.since = held->second.since_ms;
      }
      out.push_back(std::move(d));
    }
    // The devices the user removed of the people listed here, so that one
    // can be taken back.
    const std::set<std::string> listed = listed_users(conversation);
    for (const auto& [identity, removed] : mls_->known.removed) {
      const auto name = trust::split_identity(identity);
      if (!name || !listed.count(name->user) ||
          std::any_of(out.begin(), out.end(),
                      [&identity = identity](const MemberDevice& d) { return d.identity == identity; }))
        continue;
      MemberDevice d;
      d.identity = identity;
      d.user_id = name->user;
      d.device_id = name->device;
      d.fingerprint = trust::fingerprint(identity, removed.key);
      d.state = "removed";
      d.since = removed.since_ms;
      out.push_back(std::move(d));
    }
  }
  for (auto& d : out) d.display_name = member_name(conversation, d.user_id);
  // Without a name its owner gave it, a device goes by the one its server gives.
  with_store([&](const LocalStore& s) {
    auto c = s.conversations.find(conversation);
    if (c == s.conversations.end() || !c->second.info) return;
    for (auto& d : out)
      if (auto given = c->second.info->device_names.find(d.device_id);
          d.name.empty() && given != c->second.info->device_names.end())
        d.name = given->second;
  });
  return out;
}

OJson MemberDevice::to_json() const {
  OJson j;
  j["user_id"] = user_id;
  j["display_name"] = display_name;
  j["device_id"] = device_id;
  j["identity"] = identity;
  j["fingerprint"] = fingerprint;
  j["state"] = state;
  j["since"] = since ? OJson(*since) : OJson(nullptr);
  j["first_contact"] = first_contact;
  j["name"] = name.empty() ? OJson(nullptr) : OJson(name);
  return j;
}

}  // namespace kor::messenger
