// Member devices and their keys as a conversation shows them: the system
// messages for a new device of a known user, a device whose key changed and
// a join into a group that contradicts the remembered keys, the check that
// keeps messages out of a group with an unaccepted key, and the user's
// acceptance of the change.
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

// True when a key change of this device is already shown and not yet accepted.
bool change_shown(const std::vector<ChatMessage>& messages, const std::string& identity) {
  const std::string suffix = std::string("-") + kKeyChanged + "-" + identity;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->kind != "system") continue;
    if (it->body == kKeyAccepted) return false;
    if (it->body == kKeyChanged && it->id.size() > suffix.size() &&
        it->id.compare(it->id.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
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
                                 bool joined) {
  bool changed_key = false;
  std::vector<ChatMessage> shown;
  for (const auto& n : news) {
    const std::string user = mls::user_of_identity(n.identity);
    if (n.kind == mls::DeviceNews::Kind::key_changed) {
      changed_key = true;
      if (change_shown(c.messages, n.identity)) continue;
      shown.push_back(system_message(kKeyChanged, seq, n.identity, user, name_in(c, user)));
    } else {
      shown.push_back(system_message(kDeviceAdded, seq, n.identity, user, name_in(c, user)));
    }
  }
  if (changed_key && joined) shown.insert(shown.begin(), system_message(kSecurityChanged, seq, "", "", ""));
  if (changed_key) c.key_change = true;
  for (auto& m : shown)
    if (!has_note(c.messages, m.id)) c.messages.push_back(std::move(m));
}

void Messenger::show_former_member(LocalConversation& c, const ChatMessage& late) {
  ChatMessage note = system_message(kFormerMember, late.seq, late.id, late.sender_user, late.sender_name);
  if (!has_note(c.messages, note.id)) c.messages.push_back(std::move(note));
}

void Messenger::refuse_unaccepted_keys(const mls::Group& group) {
  mls::DeviceTrust trust = mls_->trust();
  auto members = group.members();
  trust.observe(members);  // members never looked at are taken on first sight
  if (!trust.untrusted(members).empty()) throw Error("key_change_pending");
}

void Messenger::accept_key_change(const std::string& conversation) {
  bool still_untrusted = false;
  bool accepted = false;
  {
    std::lock_guard lock(mls_mu_);
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    mls::DeviceTrust trust = mls_->trust();
    auto untrusted = trust.untrusted(group.members());
    trust.accept(untrusted);
    accepted = !untrusted.empty();
    if (accepted) mls::persist(*mls_);
    // Another leaf under this device's own name cannot be taken on.
    still_untrusted = !trust.untrusted(group.members()).empty();
  }
  bool shown = with_store_mut([&](LocalStore& s) {
    auto it = s.conversations.find(conversation);
    if (it == s.conversations.end()) return false;
    LocalConversation& c = it->second;
    if (!accepted && !c.key_change) return false;
    c.key_change = still_untrusted;
    std::int64_t seq = c.processed_seq;
    for (const auto& m : c.messages) seq = std::max(seq, m.seq);
    ChatMessage m = system_message(kKeyAccepted, seq, std::to_string(util::now_ms()), user_id_, name_in(c, user_id_));
    c.messages.push_back(std::move(m));
    return true;
  });
  if (!shown) throw Error("nothing to change");
  save();
}

}  // namespace kor::messenger
