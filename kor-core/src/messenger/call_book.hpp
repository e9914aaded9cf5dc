// The call bookkeeping of a sync pass: what a conversation's new
// description says about its calls compared with the stored one (incoming
// and ended notices for the event pump, and the finished call whose log
// message this device owes), and the call-log message itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messenger/notices.hpp"
#include "messenger/records.hpp"

namespace kor::messenger {

// At most this many call ids are remembered per conversation.
inline constexpr size_t kLoggedCallsKept = 50;

struct PendingCallLog {
  std::string conversation;
  CallSummary call;
};

struct CallBookkeeping {
  std::vector<CallNotice> notices;
  std::optional<PendingCallLog> log;
};

// `before`: the stored description (none before the first); `logged`: the
// call ids whose log message this device already took care of.
CallBookkeeping call_bookkeeping(const std::optional<ConversationInfo>& before, const ConversationInfo& now,
                                 const std::string& own_user, const std::vector<std::string>& logged);

// The title an incoming call shows: the other member of a "direct"
// conversation (empty when there is none), else the conversation's name.
std::string call_title(const ConversationInfo& info, const std::string& own_user);

// Remembers a logged call id, dropping the oldest beyond the bound; false
// when it was already there.
bool remember_logged_call(std::vector<std::string>& logged, const std::string& call_id);

// The payload of a call-log message (keys in alphabetical order).
std::string call_log_payload(const CallSummary& call, const std::string& message_id, std::int64_t ts);

}  // namespace kor::messenger
