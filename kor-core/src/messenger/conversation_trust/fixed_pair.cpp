// The two people of a direct conversation, fixed for good when this device
// first sees it. A later description of the conversation that names anyone
// else, or leaves one of them out, is refused: the conversation stays with
// the same person, who names it and its messages, and a note says that the
// server tried to change who it is with. Everything else in the description
// is taken, but no removal the server asks for while it does so. One that
// leaves the other person out is marked so the user may remove it here.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "mls/crypto.hpp"

namespace kor::messenger {

namespace {

constexpr const char* kPairChangeRefused = "pair_change_refused";

std::vector<std::string> sorted_users(const ConversationInfo& info) {
  std::vector<std::string> users;
  for (const auto& m : info.members) users.push_back(m.user_id);
  std::sort(users.begin(), users.end());
  return users;
}

// The member under `user` as one of the descriptions lists them, the first
// that does; a bare one when neither does.
Member member_from(const std::string& user, const ConversationInfo& now, const std::optional<ConversationInfo>& kept) {
  for (const ConversationInfo* info : {&now, kept ? &*kept : nullptr}) {
    if (!info) continue;
    for (const auto& m : info->members)
      if (m.user_id == user) return m;
  }
  Member m;
  m.user_id = user;
  m.display_name = std::string(1, '?');
  return m;
}

}  // namespace

ConversationInfo Messenger::take_description(LocalConversation& stored, const ConversationInfo& info) {
  if (stored.pair.empty()) {
    // What this device saw first: the stored description, else this one.
    std::optional<std::string> partner;
    if (stored.info) partner = direct_partner(*stored.info, user_id_);
    if (!partner && !stored.info) partner = direct_partner(info, user_id_);
    if (partner) {
      stored.pair = {user_id_, *partner};
      std::sort(stored.pair.begin(), stored.pair.end());
    }
  }
  if (stored.pair.empty() || (info.kind == "direct" && sorted_users(info) == stored.pair)) {
    stored.partner_unlisted = false;
    return info;
  }

  ConversationInfo kept = info;
  kept.kind = "direct";
  kept.members.clear();
  for (const auto& user : stored.pair) kept.members.push_back(member_from(user, info, stored.info));
  kept.pending_removals.clear();
  const std::string partner = stored.pair[0] == user_id_ ? stored.pair[1] : stored.pair[0];
  // Without the other person (whose account went), the user may remove it here.
  stored.partner_unlisted =
      std::none_of(info.members.begin(), info.members.end(), [&](const Member& m) { return m.user_id == partner; });

  // Once per member list refused; the note names the person it stays with.
  std::string listed;
  for (const auto& user : sorted_users(info)) listed += user + '\n';
  listed += info.kind;
  const Bytes digest = mls::hash(Bytes(listed.begin(), listed.end()));
  const std::string subject = hex_encode(Bytes(digest.begin(), digest.begin() + 8));
  const bool shown = std::any_of(stored.messages.begin(), stored.messages.end(), [&](const ChatMessage& m) {
    return is_note(m) && m.body == kPairChangeRefused && m.id.ends_with("-" + subject);
  });
  if (!shown) {
    std::int64_t seq = stored.processed_seq;
    for (const auto& m : stored.messages) seq = std::max(seq, m.seq);
    stored.messages.push_back(
        device_note(kPairChangeRefused, seq, subject, partner, member_from(partner, info, stored.info).display_name));
    diagnose("conversation " + info.id + ": a member list that changes who this direct conversation is with; refused");
  }
  return kept;
}

}  // namespace kor::messenger
