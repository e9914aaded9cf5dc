#include "messenger/call_book.hpp"

#include <algorithm>

namespace kor::messenger {

std::string call_title(const ConversationInfo& info, const std::string& own_user) {
  if (info.kind != "direct") return info.name;
  for (const auto& m : info.members)
    if (m.user_id != own_user) return m.display_name;
  return "";
}

CallBookkeeping call_bookkeeping(const std::optional<ConversationInfo>& before, const ConversationInfo& now,
                                 const std::string& own_user, const std::vector<std::string>& logged) {
  CallBookkeeping out;
  const std::optional<CallInfo>* previous = before ? &before->call : nullptr;
  const bool had_call = previous && previous->has_value();
  if (now.call) {
    const CallInfo& call = *now.call;
    const bool is_new = !had_call || (*previous)->id != call.id;
    if (is_new && call.started_by != own_user &&
        std::none_of(call.participants.begin(), call.participants.end(),
                     [&](const CallParticipant& p) { return p.user == own_user; })) {
      CallNotice n;
      n.incoming = true;
      n.conversation = now.id;
      n.call_id = call.id;
      n.from = "?";
      for (const auto& m : now.members)
        if (m.user_id == call.started_by) {
          n.from = m.display_name;
          break;
        }
      n.kind = now.kind;
      n.title = call_title(now, own_user);
      out.notices.push_back(std::move(n));
    }
    if (had_call && (*previous)->id != call.id) {
      CallNotice n;
      n.incoming = false;
      n.conversation = now.id;
      n.call_id = (*previous)->id;
      out.notices.push_back(std::move(n));
    }
  } else if (had_call) {
    CallNotice n;
    n.incoming = false;
    n.conversation = now.id;
    n.call_id = (*previous)->id;
    out.notices.push_back(std::move(n));
  }
  if (now.last_call && now.last_call->started_by == own_user &&
      std::find(logged.begin(), logged.end(), now.last_call->id) == logged.end())
    out.log = PendingCallLog{now.id, *now.last_call};
  return out;
}

bool remember_logged_call(std::vector<std::string>& logged, const std::string& call_id) {
  if (std::find(logged.begin(), logged.end(), call_id) != logged.end()) return false;
  logged.push_back(call_id);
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
