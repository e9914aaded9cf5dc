// The program's questions in the real program on a virtual display, against
// the test organisation server: leaving a channel asks in the page's own
// dialog (the web view's JavaScript dialogs are never used), titled with the
// program's name, in the theme's colours, Cancel first, Escape cancelling.
#include <gtest/gtest.h>

#include <algorithm>

#include "org_window.hpp"

namespace {

using namespace kor::windowtest;

TEST(OrgWindow, OwnDialogsAskBeforeLeavingAChannel) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  ApprovingOrg org;
  Account ada = org.account("ada", "Ada Lovelace", "ada first long password");

  AppRun run("chat/dialogs_probe.js", ada);
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  run.start(x);
  run.wait(360s);

  const std::string report = run.report();
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run.log();
  for (const char* part :
       {R"("title":"Korvale")",
        R"("question":"Leave #dialogs? Its messages will disappear from your devices; a member can add you again.")",
        R"("modal":"true")", R"("focus":"Cancel")", R"("buttons":["Cancel","Leave the channel"])",
        R"("background":true)", R"("tabKept":true)", R"("focusBack":true)", R"("kept":true)", R"("raw":[])"})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  EXPECT_TRUE(run.exited);
  // Left at the server once, after the second question.
  org.with_state([&](kor::orgserver::State& st) {
    for (const auto& [id, c] : st.messaging.conversations)
      if (c.name == "dialogs") EXPECT_EQ(std::count(c.members.begin(), c.members.end(), ada.id), 0);
  });
}

}  // namespace
