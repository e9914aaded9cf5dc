// Joins that wait for the members. A device that joins a group by external
// commit knows the group only from the GroupInfo one member signed: a group
// of that member's own making looks the same. What it writes waits until a
// device of a user other than the signer's takes part in the group after the
// join, and the members' devices that take a join in say so at once (a
// "join_seen" message, shown nowhere), so a newcomer rarely waits long.
// Only a conversation with someone besides the signer and this user waits:
// in any other, a group of the signer's making reaches nobody new.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "session/connection.hpp"
#include "util/base64.hpp"

namespace kor::messenger {

namespace {
constexpr const char* kWaitingForMembers = "waiting_for_members";
constexpr const char* kJoinSeenPayload = R"({"type":"join_seen","v":1})";
}  // namespace

void Messenger::await_members_after_join(const mls::Group& group, const std::string& signer) {
  const std::string signer_user = trust::user_of_identity(signer);
  // A GroupInfo signed under this user's own name came from one of its own
  // devices. A group that holds nobody but the signer's devices and this
  // user's has nobody a group of the signer's making could fool: what is
  // written there reaches only the people it would reach anyway.
  if (signer_user == user_id_) return;
  bool others = false;
  for (const auto& m : group.members()) {
    const std::string user = trust::user_of_identity(trust::seen_member(m).identity);
    if (m.index != group.own_leaf() && user != signer_user && user != user_id_) others = true;
  }
  if (others) mls::note_unfollowed_join(*mls_, group.group_id(), {group.epoch(), signer_user});
}

void Messenger::take_follower(const Bytes& group_id, const std::string& identity, std::uint64_t epoch) {
  auto join = mls::unfollowed_join(*mls_, group_id);
  if (!join || epoch < join->epoch || identity == mls_->identity) return;
  if (trust::user_of_identity(identity) == join->signer_user) return;
  mls::note_join_followed(*mls_, group_id);
  diagnose("a join followed by " + identity + ": what waited for the members goes out");
}

bool Messenger::waits_for_members(const std::string& conversation, const mls::Group& group) {
  auto join = mls::unfollowed_join(*mls_, group.group_id());
  if (!join) return false;
  with_store_mut([&](LocalStore&) {
    LocalConversation& c = entry(conversation);
    ChatMessage note = device_note(kWaitingForMembers, c.joined_seq, std::to_string(join->epoch), "", "");
    if (std::none_of(c.messages.begin(), c.messages.end(), [&](const ChatMessage& m) { return m.id == note.id; }))
      c.messages.push_back(std::move(note));
  });
  return true;
}

void Messenger::answer_joins(const std::string& conversation) {
  const Bytes gid = mls::group_id_of(conversation);
  Bytes wire;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mls_mu_);
    auto joiners = joins_to_answer_.find(conversation);
    if (joiners == joins_to_answer_.end()) return;
    try {
      mls::Group& group = mls::load_group(*mls_, gid);
      // Nothing is encrypted for a group that holds a device waiting for
      // the user, or one the user removed (the next send puts it out): the
      // word goes once that is settled, to the newcomers still in the group.
      const trust::DeviceTrust trust = mls_->trust();
      const auto members = group.members();
      const bool removed_inside = std::any_of(members.begin(), members.end(), [&](const mls::Member& m) {
        return m.index != group.own_leaf() && trust.removed(trust::seen_member(m));
      });
      if (group.is_active() && (removed_inside || !trust.waiting(members).empty())) return;
      std::set<std::string> present;
      for (const auto& m : members) present.insert(trust::seen_member(m).identity);
      const bool none_left = std::none_of(joiners->second.begin(), joiners->second.end(),
                                         [&](const std::string& identity) { return present.count(identity); });
      joins_to_answer_.erase(joiners);
      if (none_left) return;
      // A device whose own join nobody followed yet vouches for nobody's.
      if (!group.is_active() || mls::refused_change(*mls_, gid) || mls::unfollowed_join(*mls_, gid)) return;
      const std::string payload = kJoinSeenPayload;
      wire = group.encrypt(mls_->me(), Bytes(payload.begin(), payload.end()));
      epoch = group.epoch();
      mls::persist(*mls_);  // the generation is spent on disk before the server holds it
    } catch (const std::exception& e) {
      diagnose("conversation " + conversation + ": telling a newcomer its join was taken: " + as_error(e).full());
      return;
    }
  }
  try {
    connection_->post(conversation_path(conversation, "/messages"),
                      json::Json{{"epoch", epoch}, {"expires_in", 0}, {"payload", base64::encode_std(wire)}});
  } catch (const std::exception& e) {
    // Anything a member writes next tells the newcomer as well.
    diagnose("conversation " + conversation + ": telling a newcomer its join was taken: " + as_error(e).full());
  }
}

}  // namespace kor::messenger
