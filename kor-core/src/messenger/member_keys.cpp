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
constexpr const char* kFormerMember = "former_member";
constexpr const char* kChangeRefused = "change_refused";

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

// Notes are looked up among notes only: no member's message can stand in for one.
bool has_note(const std::vector<ChatMessage>& messages, const std::string& id) {
  return std::any_of(messages.rbegin(), messages.rend(), [&](const ChatMessage& m) { return is_note(m) && m.id == id; });
}

// The device a note of this device is about: what follows
// "system-<seq>-<code>-" (and the acceptance time of key_accepted).
std::string note_subject(const ChatMessage& m) {
  std::string prefix = "system-" + std::to_string(m.seq) + "-" + m.body + "-";
  if (m.id.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = m.id.substr(prefix.size());
  if (m.body == kKeyAccepted) {
    auto dash = rest.find('-');
    rest = dash == std::string::npos ? "" : rest.substr(dash + 1);
  }
  return rest;
}

// True when a hold of this device is already shown and not accepted since.
bool hold_shown(const std::vector<ChatMessage>& messages, const std::string& identity) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->kind != "system") continue;
    if (it->body != kKeyAccepted && it->body != kKeyChanged && it->body != kDeviceAdded) continue;
    const std::string subject = note_subject(*it);
    if (it->body == kKeyAccepted && subject.empty()) return false;  // an earlier acceptance of every device
    if (subject != identity) continue;
    return it->body != kKeyAccepted;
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
