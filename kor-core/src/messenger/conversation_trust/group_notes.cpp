// Notes of devices and people coming into and going out of a conversation
// that the member-key notes do not cover: the first device of the other
// person of a direct conversation, announced with its fingerprint, the
// devices that a member's commit took out of the group, this one included,
// each named by its owner and its name, and a person who left a channel,
// once for all of that person's devices.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "util/clean_text.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace kor::messenger {

namespace {

constexpr const char* kFirstContact = "first_contact";
constexpr const char* kDeviceRemovedBy = "device_removed_by";
constexpr const char* kOwnDeviceRemoved = "device_removed_by_owner";  // by another device of its user
constexpr const char* kMemberLeft = "member_left";
constexpr const char* kThisDeviceRemoved = "this_device_removed";
constexpr size_t kMaxShownIdentityChars = 100;

bool has_note(const std::vector<ChatMessage>& messages, const std::string& code, const std::string& subject) {
  return std::any_of(messages.begin(), messages.end(), [&](const ChatMessage& m) {
    return is_note(m) && m.body == code && m.id.ends_with("-" + code + "-" + subject);
  });
}

std::int64_t newest_seq(const LocalConversation& c) {
  std::int64_t seq = c.processed_seq;
  for (const auto& m : c.messages) seq = std::max(seq, m.seq);
  return seq;
}

}  // namespace

ChatMessage device_note(const char* code, std::int64_t seq, const std::string& subject, const std::string& user,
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

void Messenger::note_first_contact(const std::string& conversation, const std::vector<mls::Member>& members,
                                   const std::set<std::string>* before, std::vector<trust::DeviceNews>& news) {
  if (!before) return;
  const trust::DeviceTrust trust = trust::device_trust(*mls_);
  std::lock_guard lock(store_mu_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end() || !it->second.info) return;
  LocalConversation& c = it->second;
  const auto partner = direct_partner(*c.info, user_id_);
  if (!partner) return;
  auto of_partner = [&](const std::string& identity) {
    const auto name = trust::split_identity(identity);
    return name && name->user == *partner;
  };
  if (std::any_of(before->begin(), before->end(), of_partner)) return;
  // Announced where something waits to go to that person; otherwise the
  // other person's arrival is what a direct conversation expects.
  const bool waited = !c.unsent.empty();
  for (const auto& member : members) {
    const trust::SeenMember m = trust::seen_member(member);
    if (!of_partner(m.identity) || !trust.trusted(m)) continue;
    std::erase_if(news, [&](const trust::DeviceNews& n) {
      return n.kind == trust::DeviceNews::Kind::joined && n.identity == m.identity;
    });
    if (!waited || has_note(c.messages, kFirstContact, m.identity)) continue;
    ChatMessage note = device_note(kFirstContact, newest_seq(c), m.identity, *partner, name_in(c, *partner));
    note.device_name = trust::split_identity(m.identity)->device;
    note.fingerprint = trust::fingerprint(m.identity, m.key);
    // Shown ahead of the first message that waited for this device.
    auto waiting = std::find_if(c.messages.begin(), c.messages.end(),
                                [](const ChatMessage& x) { return x.mine && x.seq == 0 && !is_note(x); });
    c.messages.insert(waiting, std::move(note));
  }
}

void Messenger::note_leavers(LocalConversation& stored, const ConversationInfo& now) {
  if (!stored.info || now.kind == "direct") return;
  for (const auto& m : stored.info->members) {
    if (std::any_of(now.members.begin(), now.members.end(), [&](const Member& x) { return x.user_id == m.user_id; }))
      continue;
    ChatMessage note = device_note(kMemberLeft, newest_seq(stored), m.user_id, m.user_id, m.display_name);
    if (std::none_of(stored.messages.begin(), stored.messages.end(), [&](const ChatMessage& x) { return x.id == note.id; }))
      stored.messages.push_back(std::move(note));
  }
}

void Messenger::note_removals(const std::string& conversation, const mls::Group& group,
                              const std::vector<mls::Member>& before, const trust::SeenMember& committer,
                              std::int64_t seq) {
  const std::string remover = trust::user_of_identity(committer.identity);
  trust::DeviceTrust trust = trust::device_trust(*mls_);
  std::vector<trust::SeenMember> now;
  for (const auto& m : group.members()) now.push_back(trust::seen_member(m));
  std::vector<trust::SeenMember> removed;
  if (group.is_active())
    for (const auto& member : before) {
      trust::SeenMember m = trust::seen_member(member);
      // A device that took its own place again under a new key (a rejoin)
      // is no removal; its key change is noted as such.
      if (m.identity == mls_->identity || std::any_of(now.begin(), now.end(), [&](const trust::SeenMember& x) {
            return x.identity == m.identity;
          }))
        continue;
      removed.push_back(std::move(m));
    }
  // Taken out by another device of its own user: that user's word, which
  // frees everyone else from accepting it, here and in every other group
  // that still holds it.
  auto by_owner = [&](const trust::SeenMember& m) {
    const auto name = trust::split_identity(m.identity);
    return name && name->user == remover && m.identity != committer.identity;
  };
  std::vector<std::pair<std::string, bool>> freed;
  for (const auto& m : removed)
    if (by_owner(m) && trust.remove_by_owner(committer, m))
      for (auto& other : groups_holding(m.identity, m.key, conversation)) freed.push_back(std::move(other));
  std::lock_guard lock(store_mu_);
  for (const auto& [id, still_held] : freed) entry(id).key_change = still_held;
  LocalConversation& c = entry(conversation);
  const std::string remover_name = name_in(c, remover);
  if (!group.is_active()) {
    if (!has_note(c.messages, kThisDeviceRemoved, std::to_string(seq)))
      c.messages.push_back(device_note(kThisDeviceRemoved, seq, std::to_string(seq), remover, remover_name));
    return;
  }
  for (const auto& m : removed) {
    const auto name = trust::split_identity(m.identity);
    const bool listed = name && c.info &&
                        std::any_of(c.info->members.begin(), c.info->members.end(),
                                    [&](const Member& x) { return x.user_id == name->user; });
    // The devices of a person who left go with the note that says so.
    if (name && !listed && has_note(c.messages, kMemberLeft, name->user)) continue;
    ChatMessage note =
        device_note(by_owner(m) ? kOwnDeviceRemoved : kDeviceRemovedBy, seq, m.identity, remover, remover_name);
    if (listed) {
      note.subject_name = name_in(c, name->user);
      auto given = mls_->known.names.find(m.identity);
      note.device_name = given != mls_->known.names.end() ? given->second : enrolled_name(c, m.identity);
    } else {
      // Nobody the conversation lists: named by what its credential says.
      std::string text = util::strip_controls(m.identity);
      if (utf8::length(text) > kMaxShownIdentityChars) text = utf8::prefix(text, kMaxShownIdentityChars);
      note.subject_name = std::string(1, '?');
      note.device_name = text.empty() ? std::string(1, '?') : std::move(text);
    }
    if (std::none_of(c.messages.begin(), c.messages.end(), [&](const ChatMessage& x) { return x.id == note.id; }))
      c.messages.push_back(std::move(note));
  }
}

}  // namespace kor::messenger
