// A call the caller hangs up on as it is answered, between two real programs
// through the test organisation server, the tunnel's relay and coturn: the
// answering device's join finds the call gone, and its call window says that
// the call ended, not that it could not start.
#include <gtest/gtest.h>

#include "call_pair.hpp"

namespace {

using namespace kor::windowtest;

TEST(RealCallWindow, HangUpAfterAnswerSaysEnded) {
  std::string why;
  if (access("/usr/bin/Xvfb", X_OK) != 0) why = "Xvfb is not installed";
  else if (!kor::testnet::have_root()) why = kor::testnet::kNeedRoot;
  else if (!kor::testnet::have_turnserver()) why = "coturn is not installed";
  else if (access(KORVALE_CALL_HOST_BIN, X_OK) != 0) why = "the call host is not built (no Qt 6 WebEngine)";
  if (!why.empty()) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  CallOptions o;
  o.window_probe = "calls/hang_up_probe.js";
  o.answerer_reports = false;
  CallPair pair(o);
  pair.run(x, 300s);

  ASSERT_EQ(pair.caller.report().rfind("probe-done OK ", 0), 0u) << pair.caller.what();
  EXPECT_FALSE(pair.caller.notes("caller hangs up by its button").empty()) << pair.caller.what();
  const std::string seen = pair.answerer.report();
  EXPECT_EQ(seen.rfind(R"(probe-done OK {"saw":"Call ended"})", 0), 0u) << pair.answerer.what();
  const std::string log = slurp(pair.answerer.home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log");
  EXPECT_NE(log.find("the call is over"), std::string::npos) << log;
}

}  // namespace
