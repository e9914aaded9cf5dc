// Member devices and their keys as a conversation shows them: the system
// messages for a new device of a known user, a device whose key changed and
// a join into a group that contradicts the remembered devices, the check
// that keeps messages out of a group with an unaccepted device, the group's
// devices with their fingerprints, and the user's acceptance of one device.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace kor::messenger {

namespace {

// The body codes of system messages; the front end words them in the
// user's language.
constexpr const char* kDeviceAdded = "device_added";
constexpr const char* kKeyChanged = "key_changed";
constexpr const char* kSecurityChanged = "security_changed";
constexpr const char* kKeyAccepted = "key_accepted";
constexpr const char* kDeviceRemoved = "device_removed";
constexpr const char* kFormerMember = "former_member";
constexpr const char* kChangeRefused = "change_refused";

// Tries of a removal that meets another commit at the server.
constexpr int kRemovalAttempts = 3;

ChatMessage system_message(const char* code, std::int64_t seq, const std::string& subject, const std::string& user,
                           const std::string& name) {
  ChatMessage m;
  m.id = "system-" + std::to_string(seq) + "-" + code + (subject.empty() ? "" : "-" + subject);
  m.seq = seq;
  m.sender_user = user;
  m.sender_name = name;
  m.body = code;
  m.sent_at = static_cast<std::int64_t>(util::now_ms());
  m.kind = "system";
  m.verified = true;
  return m;
}

// The device part of an identity (after its user part); empty when it has none.
std::string device_part(const std::string& identity) {
  const std::string user = mls::user_of_identity(identity);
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
  if (m.body == kKeyAccepted || m.body == kDeviceRemoved) {
    auto dash = rest.find('-');
    rest = dash == std::string::npos ? "" : rest.substr(dash + 1);
  }
  return rest;
}

// True when a hold of this device is already shown and not accepted since.
bool hold_shown(const std::vector<ChatMessage>& messages, const std::string& identity) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->kind != "system") continue;
    if (it->body != kKeyAccepted && it->body != kKeyChanged && it->body != kDeviceAdded && it->body != kDeviceRemoved)
      continue;
    const std::string subject = note_subject(*it);
    if (it->body == kKeyAccepted && subject.empty()) return false;  // an earlier acceptance of every device
    if (subject != identity) continue;
    // Accepted or removed since, a device that shows up held again is shown again.
    return it->body != kKeyAccepted && it->body != kDeviceRemoved;
  }
  return false;
}

}  // namespace

std::string Messenger::name_in(const LocalConversation& c, const std::string& user) {
  if (c.info)
    for (const auto& m : c.info->members)
      if (m.user_id == user) return m.display_name;
  return "?";
}

void Messenger::show_device_news(LocalConversation& c, const std::vector<mls::DeviceNews>& news, std::int64_t seq,
                                 bool joined, bool contradicted) {
  bool changed_key = false;
  std::vector<ChatMessage> shown;
  for (const auto& n : news) {
    const std::string user = mls::user_of_identity(n.identity);
    const bool changed = n.kind == mls::DeviceNews::Kind::key_changed;
    changed_key = changed_key || changed;
    if (hold_shown(c.messages, n.identity)) continue;
    shown.push_back(system_message(changed ? kKeyChanged : kDeviceAdded, seq, n.identity, user, name_in(c, user)));
  }
  if (joined && (changed_key || contradicted))
    shown.insert(shown.begin(), system_message(kSecurityChanged, seq, "", "", ""));
  if (!news.empty()) c.key_change = true;
  for (auto& m : shown)
    if (!has_note(c.messages, m.id)) c.messages.push_back(std::move(m));
}

std::vector<mls::DeviceNews> Messenger::observe_group(const Bytes& group_id, const mls::Group& group, bool strict) {
  mls::DeviceTrust trust = mls_->trust();
  auto members = group.members();
  auto news = trust.observe(members, strict);
  trust.note_roster(group_id, members);
  return news;
}

void Messenger::show_former_member(LocalConversation& c, const ChatMessage& late) {
  ChatMessage note = system_message(kFormerMember, late.seq, late.id, late.sender_user, late.sender_name);
  if (!has_note(c.messages, note.id)) c.messages.push_back(std::move(note));
}

void Messenger::show_refused_change(LocalConversation& c, std::int64_t seq) {
  ChatMessage note = system_message(kChangeRefused, seq, "", "", "");
  if (!has_note(c.messages, note.id)) c.messages.push_back(std::move(note));
}

void Messenger::refuse_unaccepted_keys(const mls::Group& group) {
  observe_group(group.group_id(), group);  // members never looked at are taken on first sight
  if (!mls_->trust().untrusted(group.members()).empty()) throw Error("key_change_pending");
}

void Messenger::accept_key_change(const std::string& conversation, const std::string& device,
                                  const std::string& fingerprint) {
  std::lock_guard lock(mls_mu_);
  mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
  mls::DeviceTrust trust = mls_->trust();
  auto members = group.members();
  std::vector<mls::SeenMember> waiting;
  for (auto& m : trust.untrusted(members))
    if (m.identity == device && std::none_of(waiting.begin(), waiting.end(), [&](const mls::SeenMember& w) {
          return w.key == m.key;
        }))
      waiting.push_back(std::move(m));
  // This device's own name under another key is never taken on.
  if (waiting.empty() || device == mls_->identity) throw Error("nothing to change");
  if (waiting.size() > 1) throw Error("the device is in the group under more than one key");
  if (!fingerprint.empty() && mls::fingerprint(device, waiting[0].key) != fingerprint)
    throw Error("the device's key changed since it was shown");
  trust.accept(waiting);
  const bool still_untrusted = !trust.untrusted(members).empty();
  with_store_mut([&](LocalStore& s) {
    LocalConversation& c = entry(conversation);
    c.key_change = still_untrusted;
    std::int64_t seq = c.processed_seq;
    for (const auto& m : c.messages) seq = std::max(seq, m.seq);
    const std::string user = mls::user_of_identity(device);
    c.messages.push_back(
        system_message(kKeyAccepted, seq, std::to_string(util::now_ms()) + "-" + device, user, name_in(c, user)));
  });
  // The acceptance reaches "mls.secret" before the message store: a stop in
  // between leaves the key accepted and only the store's hold mark behind,
  // which the next start drops; the other way round the hold came back.
  mls::persist(*mls_);
  save();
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
  for (int attempt = 1; attempt <= kRemovalAttempts; ++attempt) {
    fetch_messages(conversation);
    std::lock_guard lock(mls_mu_);
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    // This device's own name under another key goes with the next sync pass.
    if (device == mls_->identity) throw Error("nothing to change");
    mls::DeviceTrust trust = mls_->trust();
    bool held = false;
    std::vector<std::uint32_t> leaves;
    for (const auto& member : group.members()) {
      mls::SeenMember m = mls::seen_member(member);
      if (m.identity != device || trust.trusted(m)) continue;
      held = true;
      if (mls::fingerprint(m.identity, m.key) == fingerprint) leaves.push_back(member.index);
    }
    if (!held) throw Error("nothing to change");
    if (leaves.empty()) throw Error("the device's key changed since it was shown");
    // The server files group devices by device id alone: it hears of this one
    // only when no leaf that stays, of any user, has the same id.
    const std::string user = mls::user_of_identity(device);
    const std::string device_id = device_part(device);
    const auto members = group.members();
    const bool id_stays = std::any_of(members.begin(), members.end(), [&](const mls::Member& m) {
      return std::find(leaves.begin(), leaves.end(), m.index) == leaves.end() &&
             device_part(mls::seen_member(m).identity) == device_id;
    });
    std::vector<std::string> removed;
    if (!device_id.empty() && device_id != device_id_ && !id_stays) removed.push_back(device_id);
    if (!commit_removal(*info, group, leaves, removed)) continue;
    const bool still_untrusted = !trust.untrusted(group.members()).empty();
    with_store_mut([&](LocalStore&) {
      LocalConversation& c = entry(conversation);
      c.key_change = still_untrusted;
      std::int64_t seq = c.processed_seq;
      for (const auto& m : c.messages) seq = std::max(seq, m.seq);
      c.messages.push_back(system_message(kDeviceRemoved, seq, std::to_string(util::now_ms()) + "-" + device, user,
                                          name_in(c, user)));
    });
    save();  // the MLS state went to disk with the commit
    return;
  }
  throw Error("the conversation keeps changing; removing later");
}

std::vector<MemberDevice> Messenger::member_devices(const std::string& conversation) {
  std::vector<MemberDevice> out;
  {
    std::lock_guard lock(mls_mu_);
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    mls::DeviceTrust trust = mls_->trust();
    for (const auto& member : group.members()) {
      mls::SeenMember m = mls::seen_member(member);
      MemberDevice d;
      d.identity = m.identity;
      d.user_id = mls::user_of_identity(m.identity);
      d.device_id = m.identity.size() > d.user_id.size() ? m.identity.substr(d.user_id.size() + 1) : "";
      d.fingerprint = mls::fingerprint(m.identity, m.key);
      if (trust.trusted(m)) {
        d.state = m.identity == mls_->identity ? "this_device" : "accepted";
      } else {
        d.state = mls_->known.keys.count(m.identity) || m.identity == mls_->identity ? "key_changed" : "new_device";
        if (auto held = mls_->known.held.find(m.identity); held != mls_->known.held.end() && held->second.key == m.key)
          d.since = held->second.since_ms;
      }
      out.push_back(std::move(d));
    }
  }
  for (auto& d : out) d.display_name = member_name(conversation, d.user_id);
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
  return j;
}

}  // namespace kor::messenger
