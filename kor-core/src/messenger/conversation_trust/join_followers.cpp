// Joins that wait for the members (trust/trust.hpp, trust/join_rule.hpp): a
// witness's message ends a join's wait, as does this device's own commit
// once the group holds nobody it did not know before; the members' devices
// that take a join in say so at once (a "join_seen" message, shown
// nowhere), so a newcomer rarely waits long.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "session/connection.hpp"
#include "util/base64.hpp"

namespace kor::messenger {

namespace {
constexpr const char* kWaitingForMembers = "waiting_for_members";
constexpr const char* kJoinSeenPayload = R"({"type":"join_seen","v":1})";
// A device whose own join still waits says only that it is there.
constexpr const char* kJoinSeenWaitingPayload = R"({"type":"join_seen","v":1,"waiting":true})";
// True for a device's word that it is in the group while its own join still
// waits (the payload above).
bool says_its_join_waits(const Bytes& plaintext) {
  try {
    const json::Json p = json::parse(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    if (!p.is_object()) return false;
    auto type = p.find("type");
    auto waiting = p.find("waiting");
    return type != p.end() && type->is_string() && type->get<std::string>() == "join_seen" && waiting != p.end() &&
           waiting->is_boolean() && waiting->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

// The group's members but this device, as the wait sees them.
std::vector<mls::SeenDevice> others_in(const mls::Group& group) {
  std::vector<mls::SeenDevice> out;
  for (const auto& m : group.members())
    if (m.index != group.own_leaf()) {
      trust::SeenMember seen = trust::seen_member(m);
      out.push_back({seen.identity, trust::user_of_identity(seen.identity), seen.key});
    }
  return out;
}
}  // namespace

void Messenger::say_joined(const mls::Group& group) {
  // A direct conversation has nobody who waits for a third device's word.
  const std::string conversation(group.group_id().begin(), group.group_id().end());
  const bool direct = with_store([&](const LocalStore& st) {
    auto it = st.conversations.find(conversation);
    return it == st.conversations.end() || !it->second.info || it->second.info->kind == "direct";
  });
  if (direct || group.members().size() <= 2) return;
  // Told like a newcomer's join that this device took in: the devices that
  // joined before it learn that someone outside their join's word reads.
  joins_to_answer_[conversation].insert(mls_->identity);
}

void Messenger::take_follower(const mls::Group& group, const std::string& identity, const Bytes& key,
                              std::uint64_t epoch, const Bytes& plaintext) {
  auto join = mls::unfollowed_join(*mls_, group.group_id());
  if (!join || identity == mls_->identity) return;
  const std::vector<mls::SeenDevice> others = others_in(group);
  const std::string conversation(group.group_id().begin(), group.group_id().end());
  const std::set<std::string> listed = listed_users(conversation);
  // The one who opened the conversation, while still in it: a new group
  // first rests on that word alone.
  std::string creator = with_store([&](const LocalStore& st) {
    auto it = st.conversations.find(conversation);
    return it == st.conversations.end() || !it->second.info ? std::string() : it->second.info->created_by;
  });
  if (!listed.count(creator)) creator.clear();
  const mls::SeenDevice sender{identity, trust::user_of_identity(identity), key};
  if (!join->take_part(sender, epoch, others, says_its_join_waits(plaintext), creator)) return;
  if (!join->over(others, listed)) {
    mls::note_unfollowed_join(*mls_, group.group_id(), *join);
    return;
  }
  mls::note_join_followed(*mls_, group.group_id());
  say_joined(group);
  diagnose("a join followed by " + identity + ": what waited for the members goes out");
}

void Messenger::end_wait_by_own_knowledge(const mls::Group& group) {
  auto join = mls::unfollowed_join(*mls_, group.group_id());
  if (!join || !join->owned_by_own_knowledge(others_in(group))) return;
  mls::note_join_followed(*mls_, group.group_id());
  say_joined(group);
  diagnose("a join made this device's own: the group holds only devices it knew before");
}

bool Messenger::waits_for_members(const std::string& conversation, const mls::Group& group) {
  auto join = mls::unfollowed_join(*mls_, group.group_id());
  if (!join) return false;
  // Those it waited for may have left since, or the conversation may list
  // nobody new any more.
  if (join->over(others_in(group), listed_users(conversation))) {
    mls::note_join_followed(*mls_, group.group_id());
    say_joined(group);
    diagnose("conversation " + conversation + ": a join waits no more: those it waited for have left");
    return false;
  }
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
      const trust::DeviceTrust trust = trust::device_trust(*mls_);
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
      if (!group.is_active() || mls::refused_change(*mls_, gid)) return;
      // A device whose own join nobody followed yet, and that holds no
      // device its user has not accepted, says only that it is there: its
      // word counts for its own user alone. It carries nothing the group's
      // newest join did not already hand every leaf.
      const std::string payload = mls::unfollowed_join(*mls_, gid) ? kJoinSeenWaitingPayload : kJoinSeenPayload;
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
