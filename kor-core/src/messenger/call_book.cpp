/*
 * Compares a conversation's stored and new descriptions and derives from them the call notices to
 * raise and the call-log message still owed. The comparison changes nothing itself: the caller
 * passes in the list of logged ids and extends it through a separate function. Whether the own
 * user takes part in a call decides between most outcomes.
 */
#include "messenger/call_book.hpp"

#include <algorithm>

namespace kor::messenger {

std::string call_title(const ConversationInfo& info, const std::string& own_user) {
  if (info.kind != "direct") return info.name;
  for (const auto& m : info.members)
    if (m.user_id != own_user) return m.display_name;
  return "";
}

namespace {

// The own user started the call or is one of its participants.
bool takes_part(const CallInfo& call, const std::string& own_user) {
  return call.started_by == own_user ||
         std::any_of(call.participants.begin(), call.participants.end(),
                     [&](const CallParticipant& p) { return p.user == own_user; });
}

std::string member_name(const ConversationInfo& info, const std::string& user_id) {
  for (const auto& m : info.members)
    if (m.user_id == user_id) return m.display_name;
  return "?";
}

CallNotice notice_of(const ConversationInfo& now, const CallInfo& call, const std::string& own_user) {
  CallNotice n;
  n.conversation = now.id;
  n.call_id = call.id;
  n.from = member_name(now, call.started_by);
  n.kind = now.kind;
  n.title = call_title(now, own_user);
  return n;
}

// The end of `gone`: missed when the own user was not in it as last seen
// and its summary (when the server gave it) says nobody answered or declined.
CallNotice ended_notice(const ConversationInfo& now, const CallInfo& gone, const std::string& own_user) {
  CallNotice n = notice_of(now, gone, own_user);
  n.incoming = false;
  // The summary counts only under the ended call's own id. If last_call describes another call,
  // its answer or refusal proves nothing here, and a call the user was not in counts as missed.
  const bool summarised = now.last_call && now.last_call->id == gone.id;
  n.missed = !takes_part(gone, own_user) &&
             !(summarised && (now.last_call->answered || now.last_call->declined_by.has_value()));
  return n;
}

}  // namespace

CallBookkeeping call_bookkeeping(const std::optional<ConversationInfo>& before, const ConversationInfo& now,
                                 const std::string& own_user, const std::vector<std::string>& logged) {
  CallBookkeeping out;
  const CallInfo* previous = before && before->call ? &*before->call : nullptr;
  if (now.call) {
    const CallInfo& call = *now.call;
    const bool is_new = !previous || previous->id != call.id;
    if (is_new && !takes_part(call, own_user)) out.notices.push_back(notice_of(now, call, own_user));
    // A call that is not new implies that previous is set, so it can be dereferenced. The user was
    // absent from the stored state and is present in the new one.
    if (!is_new && !takes_part(*previous, own_user) && takes_part(call, own_user)) {
      CallNotice n = notice_of(now, call, own_user);
      n.incoming = false;
      n.answered_elsewhere = true;
      out.notices.push_back(std::move(n));
    }
    // One call replaced another between two descriptions: with A stored and B now, any notice
    // about B comes first, then the end of A.
    if (previous && previous->id != call.id) out.notices.push_back(ended_notice(now, *previous, own_user));
  } else if (previous) {
    out.notices.push_back(ended_notice(now, *previous, own_user));
  }
  // Nothing is marked as logged here, so the same summary is returned on every pass until its id
  // is in the list.
  if (now.last_call && now.last_call->started_by == own_user &&
      std::find(logged.begin(), logged.end(), now.last_call->id) == logged.end())
    out.log = PendingCallLog{now.id, *now.last_call};
  return out;
}

bool remember_logged_call(std::vector<std::string>& logged, const std::string& call_id) {
  if (std::find(logged.begin(), logged.end(), call_id) != logged.end()) return false;
  logged.push_back(call_id);
  // New ids go to the back, so the front holds the oldest. With 51 entries, end minus 50 is index
  // 1 and just the first is erased; a longer list is cut to 50 at once.
  if (logged.size() > kLoggedCallsKept) logged.erase(logged.begin(), logged.end() - kLoggedCallsKept);
  return true;
}

std::string call_log_payload(const CallSummary& call, const std::string& message_id, std::int64_t ts) {
  json::Json p = json::Json::object();
  p["body"] = "\xF0\x9F\x93\x9E";
  p["call"] = json::Json{{"answered", call.answered},
                         {"call_id", call.id},
                         {"declined", call.declined_by.has_value()},
                         {"duration", call.duration}};
  p["id"] = message_id;
  p["ts"] = ts;
  p["type"] = "call";
  p["v"] = 1;
  return json::dump(p);
}

}  // namespace kor::messenger
