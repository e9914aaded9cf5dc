// Conversations the user is no longer in. One the user leaves from this
// device goes with its group and messages. One the server lists as left
// while nobody left it here keeps both: a server answer alone erases
// nothing. It shows as one the user is no longer in, nothing is sent in it,
// and it goes when the user removes it; listed again, it carries on. A
// direct conversation whose other person the server no longer lists goes
// from this device alone when the user removes it, and stays gone.
#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "session/connection.hpp"

namespace kor::messenger {

void Messenger::leave_conversation(const std::string& conversation) {
  enum class Out { no, not_a_member, partner_unlisted };
  const Out out = with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    if (it == s.conversations.end()) return Out::no;
    if (it->second.not_a_member) return Out::not_a_member;
    return it->second.partner_unlisted ? Out::partner_unlisted : Out::no;
  });
  if (out == Out::partner_unlisted)
    with_store_mut([&](LocalStore& s) { s.removed_here.insert(conversation); });
  if (out != Out::no) {
    forget_conversation(conversation);
    return;
  }
  with_store_mut([&](LocalStore&) { leaving_.insert(conversation); });
  try {
    connection_->delete_(conversation_path(conversation, "/members/" + percent_encode(user_id_)));
  } catch (const std::exception&) {
    with_store_mut([&](LocalStore&) { leaving_.erase(conversation); });
    throw;
  }
  sync(false);
}

bool Messenger::take_left(const std::string& conversation) {
  const auto left_here = with_store_mut([&](LocalStore& s) -> std::optional<bool> {
    if (!s.conversations.count(conversation)) return std::nullopt;
    return leaving_.erase(conversation) > 0;
  });
  if (!left_here) return false;
  if (*left_here) {
    forget_conversation(conversation);
    return true;
  }
  diagnose("conversation " + conversation + ": listed as left without leaving it here; kept");
  return with_store_mut([&](LocalStore&) {
    LocalConversation& c = entry(conversation);
    const bool changed = !c.not_a_member;
    c.not_a_member = true;
    return changed;
  });
}

void Messenger::forget_conversation(const std::string& conversation) {
  std::lock_guard lock(mls_mu_);
  mls::forget_group(*mls_, mls::group_id_of(conversation));
  with_store_mut([&](LocalStore& s) { s.conversations.erase(conversation); });
  save();
  mls::persist(*mls_);
}

}  // namespace kor::messenger
