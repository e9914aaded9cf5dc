// A real call between two real programs: video both ways through the call
// host's Chromium, the tunnel's relay and coturn, with every frame encrypted
// with the conversation's call media key; and the same call with a wrong key
// on one side, where no frame can be decoded.
#include <gtest/gtest.h>

#include "call_pair.hpp"

namespace {
using namespace kor::windowtest;
}  // namespace

TEST(RealCallWindow, TwoProgramsCallWithVideoBothWaysAndSeeTheCallLog) {
  std::string why;
  if (!can_run_calls(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  CallPair pair(CallOptions{});
  pair.run(x, 300s);

  for (const CallSide* side : {&pair.caller, &pair.answerer}) {
    const std::string report = side->report();
    ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << side->what();
    // Both conversations show the call's log line: answered, with its length.
    EXPECT_NE(report.find(R"("lines":["Call · )"), std::string::npos) << report;
    auto stats = side->notes("call-stats ");
    ASSERT_EQ(stats.size(), 1u) << side->what();
    // Five seconds of audio and video received and frames decoded, the
    // other's tile showing, and not one frame the worker could not open.
    for (const char* name : {"audio", "video", "decoded"}) EXPECT_GT(figure(stats[0], name), 0) << name << ": " << stats[0];
    EXPECT_NE(stats[0].find(R"("tile":true)"), std::string::npos) << stats[0];
    EXPECT_EQ(figure(stats[0], "drops"), 0) << stats[0];
    // The other's voice plays although nobody clicked in the call window
    // (however its arrival falls against the microphone's).
    const std::string side_log = slurp(side->home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log");
    EXPECT_EQ(side_log.find(" audio play: "), std::string::npos) << side_log;
  }
  EXPECT_TRUE(pair.caller.exited && pair.answerer.exited);
  // The answerer's offer restarts the caller's connectivity checks: the
  // caller's answer waits for its new relay candidate and carries it the
  // first time (the server has no need to offer again).
  const std::string log = slurp(pair.caller.home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log");
  EXPECT_NE(log.find(" answer: 1 relay candidate(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find(" answer: 0 relay candidate(s)"), std::string::npos) << log;
}

TEST(RealCallWindow, AWrongCallMediaKeyOnOneSideDecodesNoFrame) {
  std::string why;
  if (!can_run_calls(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  CallOptions o;
  o.wrong_caller_key = true;
  CallPair pair(o);
  pair.run(x, 300s);

  for (const CallSide* side : {&pair.caller, &pair.answerer}) {
    ASSERT_EQ(side->report().rfind("probe-done OK ", 0), 0u) << side->what();
    auto stats = side->notes("call-stats ");
    ASSERT_EQ(stats.size(), 1u) << side->what();
    // The packets arrive, but what they carry cannot be opened.
    EXPECT_GT(figure(stats[0], "video"), 0) << stats[0];
    EXPECT_EQ(figure(stats[0], "total_decoded"), 0) << stats[0];
    EXPECT_GT(figure(stats[0], "drops"), 0) << stats[0];
  }
}
