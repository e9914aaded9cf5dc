// The readers of the server's call answers, the relay URLs, the call
// bookkeeping of a sync pass and the call-log message.
#include <gtest/gtest.h>

#include "kor_test/error_of.hpp"
#include "messenger/call_book.hpp"
#include "messenger/calls.hpp"
#include "session/connection.hpp"

using namespace kor;
using namespace kor::messenger;
using kor::test::error_of;

namespace {

json::Json J(const char* text) { return json::parse(text); }

// Gives the server's error code, or "" when f throws nothing. The prefix on other errors keeps
// them from matching an expected code and puts their text into the failure message.
std::string api_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.api_error() ? e.api_error()->code : "not an ApiError: " + e.full();
  }
  return "";
}

// Stands in for a connected tunnel with a fixed list of UDP relays, so relay_urls can be tested
// without a network. Each pair holds the relayed port and the local socket address that leads to
// it.
class Relays final : public session::TunnelLink {
 public:
  explicit Relays(std::vector<std::pair<std::uint16_t, net::SocketAddress>> udp) : udp_(std::move(udp)) {}
  bool wait_connected(std::uint64_t) override { return true; }
  std::vector<std::pair<std::uint16_t, net::SocketAddress>> tcp() const override { return {}; }
  std::vector<std::pair<std::uint16_t, net::SocketAddress>> udp() const override { return udp_; }

 private:
  std::vector<std::pair<std::uint16_t, net::SocketAddress>> udp_;
};

}  // namespace

TEST(CallAnswers, JoinNeedsTextParticipantAndAnswer) {
  auto ok = calls::read_join_answer(J(R"({"participant":"p1","sdp":"v=0","x":1})"));
  EXPECT_EQ(ok.participant, "p1");
  EXPECT_EQ(ok.sdp, "v=0");
  EXPECT_EQ(error_of([] { calls::read_join_answer(J(R"({"participant":7,"sdp":"v=0"})")); }), "no participant");
  EXPECT_EQ(error_of([] { calls::read_join_answer(J(R"({"participant":"p1"})")); }), "no answer");
  // A null answer is reported like an object without the participant, and with both members absent
  // the participant is the one named.
  EXPECT_EQ(error_of([] { calls::read_join_answer(J("null")); }), "no participant");
}

TEST(CallAnswers, SignalIsAnOfferOrNothing) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::string> offer;
  };
  // A 204 has an empty body that is not JSON, so it must be recognised by its status. A mistyped
  // sdp counts as no offer here, unlike in the join answer, where a missing sdp is an error.
  for (const Case& c : {Case{204, "", std::nullopt}, Case{200, "{}", std::nullopt},
                        Case{200, R"({"sdp":"v=0 offer"})", "v=0 offer"}, Case{200, R"({"sdp":5})", std::nullopt}}) {
    session::HttpResponse r{c.status, c.body};
    EXPECT_EQ(calls::read_signal_answer(r), c.offer) << c.status << " " << c.body;
  }
  session::HttpResponse refused{404, R"({"error":"not_participant"})"};
  EXPECT_EQ(api_code([&] { calls::read_signal_answer(refused); }), "not_participant");
}

TEST(CallAnswers, IceServersNameEveryRelaySocket) {
  // Only the entries for port 3478 become TURN URLs; the one for 443 is passed over. The URL
  // carries the local port, such as 40000, not 3478, and the IPv6 address needs brackets to keep
  // its colons apart from the port.
  Relays two({{443, {"127.0.0.1", 1000}}, {3478, {"127.0.0.1", 40000}}, {3478, {"192.168.1.5", 40001}},
              {3478, {"::1", 40002}}});
  EXPECT_EQ(calls::relay_urls(two),
            (std::vector<std::string>{"turn:127.0.0.1:40000?transport=udp", "turn:192.168.1.5:40001?transport=udp",
                                      "turn:[::1]:40002?transport=udp"}));
  EXPECT_TRUE(calls::relay_urls(Relays({{443, {"127.0.0.1", 1000}}})).empty());
  // The URLs come from the caller and pass through unchanged, and a missing credential reads as
  // empty instead of failing.
  auto s = calls::read_ice_answer(J(R"({"username":"123:u1"})"), {"turn:x"});
  EXPECT_EQ(s.username, "123:u1");
  EXPECT_EQ(s.credential, "");
  EXPECT_EQ(s.urls, std::vector<std::string>{"turn:x"});
}

namespace {

// Both members have display names that differ from their ids, so the expected notices show that
// "u2" was resolved to "Bob".
ConversationInfo conversation(const std::string& kind, const std::optional<CallInfo>& call,
                              const std::optional<CallSummary>& last = std::nullopt) {
  ConversationInfo c;
  c.id = "c1";
  c.kind = kind;
  c.name = "general";
  c.members = {Member{"me", "me", "Me", "member", 0, {}}, Member{"u2", "bob", "Bob", "owner", 0, {}}};
  c.call = call;
  c.last_call = last;
  return c;
}

CallInfo call(const std::string& id, const std::string& by, std::vector<CallParticipant> participants = {}) {
  CallInfo c;
  c.id = id;
  c.started_by = by;
  c.participants = std::move(participants);
  return c;
}

std::vector<std::string> described(const CallBookkeeping& b) {
  std::vector<std::string> out;
  // The order of the tests decides the text when several flags are set: incoming wins, then
  // answered elsewhere, then missed, and a notice with none of them reads as ended.
  for (const auto& n : b.notices)
    out.push_back(n.incoming             ? "incoming " + n.call_id + " from " + n.from + " title " + n.title
                  : n.answered_elsewhere ? "answered elsewhere " + n.call_id
                  : n.missed             ? "missed " + n.call_id + " from " + n.from
                                         : "ended " + n.call_id);
  return out;
}

}  // namespace

TEST(CallBookkeeping, NoticesFollowTheCallsOfAConversation) {
  using V = std::vector<std::string>;
  // A state before and after one sync pass. An empty before means that the conversation was not
  // known yet.
  struct Case {
    const char* what;
    std::optional<ConversationInfo> before;
    ConversationInfo now;
    V notices;
  };
  // A call rings when its id is new, another user started it and the own user is not among its
  // participants. A call that vanished is missed if it was another user's and the own user had not
  // joined, unless a summary with the same id says that it was answered or that the own user
  // declined it. That is why k2 stays missed when the summary speaks of k1. When one pass replaces
  // k1 by k2, the notice for the new call comes first.
  const Case cases[] = {
      {"a new call of another user", std::nullopt, conversation("direct", call("k1", "u2")),
       V{"incoming k1 from Bob title Bob"}},
      {"the same call again", conversation("direct", call("k1", "u2")), conversation("direct", call("k1", "u2")), V{}},
      {"answered on another device", std::nullopt,
       conversation("direct", call("k1", "u2", {CallParticipant{"p1", "me"}})), V{}},
      {"own call", std::nullopt, conversation("direct", call("k1", "me")), V{}},
      {"replaced in one pass", conversation("group", call("k1", "u2")), conversation("group", call("k2", "u2")),
       V{"incoming k2 from Bob title general", "missed k1 from Bob"}},
      {"gone, also the own one", conversation("direct", call("k1", "me")), conversation("direct", std::nullopt),
       V{"ended k1"}},
      {"taken on another device while it rang here", conversation("direct", call("k1", "u2")),
       conversation("direct", call("k1", "u2", {CallParticipant{"p1", "u2"}, CallParticipant{"p2", "me"}})),
       V{"answered elsewhere k1"}},
      {"still taken in the next pass", conversation("direct", call("k1", "u2", {CallParticipant{"p2", "me"}})),
       conversation("direct", call("k1", "u2", {CallParticipant{"p2", "me"}})), V{}},
      {"ended while the own user took part", conversation("direct", call("k1", "u2", {CallParticipant{"p2", "me"}})),
       conversation("direct", std::nullopt, CallSummary{"k1", "u2", true, std::nullopt, 3}), V{"ended k1"}},
      {"rang out unanswered", conversation("direct", call("k1", "u2")),
       conversation("direct", std::nullopt, CallSummary{"k1", "u2", false, std::nullopt, 0}), V{"missed k1 from Bob"}},
      {"gone without a summary", conversation("direct", call("k1", "u2")), conversation("direct", std::nullopt),
       V{"missed k1 from Bob"}},
      {"answered between two passes", conversation("direct", call("k1", "u2")),
       conversation("direct", std::nullopt, CallSummary{"k1", "u2", true, std::nullopt, 4}), V{"ended k1"}},
      {"declined", conversation("direct", call("k1", "u2")),
       conversation("direct", std::nullopt, CallSummary{"k1", "u2", false, std::string("me"), 0}), V{"ended k1"}},
      {"another call's summary", conversation("direct", call("k2", "u2")),
       conversation("direct", std::nullopt, CallSummary{"k1", "u2", true, std::nullopt, 4}), V{"missed k2 from Bob"}},
      {"a caller who is no member", std::nullopt, conversation("group", call("k1", "stranger")),
       V{"incoming k1 from ? title general"}},
  };
  // The last argument lists the calls already logged; it is empty because these cases look at the
  // notices alone.
  for (const Case& c : cases) EXPECT_EQ(described(call_bookkeeping(c.before, c.now, "me", {})), c.notices) << c.what;

  // A direct conversation takes its title from the other member, so with nobody else in it the
  // title is empty, not the conversation's name.
  ConversationInfo alone = conversation("direct", call("k1", "u2"));
  alone.members = {Member{"me", "me", "Me", "member", 0, {}}};
  EXPECT_EQ(call_title(alone, "me"), "");
}

TEST(CallBookkeeping, OnlyTheCallersDeviceOwesTheLogMessageOnce) {
  // The summary alone is enough to owe the log message, even with no earlier state. Once k1 is in
  // the logged list the same summary owes nothing, which keeps a repeated sync from posting it
  // twice.
  CallSummary mine{"k1", "me", true, std::nullopt, 42};
  auto owed = call_bookkeeping(std::nullopt, conversation("direct", std::nullopt, mine), "me", {});
  ASSERT_TRUE(owed.log);
  EXPECT_EQ(owed.log->conversation, "c1");
  EXPECT_EQ(owed.log->call.duration, 42u);
  EXPECT_FALSE(call_bookkeeping(std::nullopt, conversation("direct", std::nullopt, mine), "me", {"k1"}).log);
  CallSummary theirs{"k2", "u2", false, std::nullopt, 0};
  // The summary of a call that u2 started owes no log here, so the two devices don't both post
  // one.
  EXPECT_FALSE(call_bookkeeping(std::nullopt, conversation("direct", std::nullopt, theirs), "me", {}).log);
}

TEST(CallBookkeeping, FiftyLoggedCallsAreKept) {
  std::vector<std::string> logged;
  // The return value tells whether the id was new. A known id such as k7 leaves the list
  // untouched, while k51 pushes out k1, the oldest, so the size stays at 50.
  for (int i = 1; i <= 50; ++i) EXPECT_TRUE(remember_logged_call(logged, "k" + std::to_string(i)));
  EXPECT_FALSE(remember_logged_call(logged, "k7"));
  EXPECT_EQ(logged.size(), 50u);
  EXPECT_TRUE(remember_logged_call(logged, "k51"));
  EXPECT_EQ(logged.size(), 50u);
  EXPECT_EQ(logged.front(), "k2");
  EXPECT_EQ(logged.back(), "k51");
}

TEST(CallBookkeeping, TheLogPayloadCarriesTheOutcome) {
  // The user who declined is reduced to a plain "declined":true, without the name. The comparison
  // is on the exact text, so the order of the keys matters as well.
  CallSummary declined{"k1", "me", false, "u2", 0};
  EXPECT_EQ(call_log_payload(declined, "00ff", 1700000000000),
            "{\"body\":\"\xF0\x9F\x93\x9E\",\"call\":{\"answered\":false,\"call_id\":\"k1\",\"declined\":true,"
            "\"duration\":0},\"id\":\"00ff\",\"ts\":1700000000000,\"type\":\"call\",\"v\":1}");
}
