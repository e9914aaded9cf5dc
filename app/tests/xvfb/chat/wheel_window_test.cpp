// A long history scrolled up with a fast wheel in the real program's web
// view, against the test organisation server: from the newest message to the
// first, the message at the top of the view never goes down and never skips
// a page of messages at one wheel event, while older pages are put in front
// of the list. (Here a page takes a moment to be read: the view waits at the
// top of what is held until it comes, then goes on from where it was.)
// This web view is the one where the virtualiser holds its scroll corrections
// while the wheel turns (Chromium: chat-FastWheel-moves-through-history-in-order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "org_window.hpp"

namespace {

using namespace kor::windowtest;

TEST(OrgWindow, FastWheelMovesThroughALongHistoryInOrder) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  constexpr int kMessages = 600;
  ApprovingOrg org;
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  org.account("bob", "Bob Marley", "bob long password here");

  AppRun run("chat/wheel_probe.js", ada);
  run.home.fill("__PEER__", "Bob Marley");
  run.home.fill("__COUNT__", std::to_string(kMessages));
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  run.start(x);
  run.wait(600s);

  const std::string report = run.report();
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run.log();
  const auto seen = kor::orgserver::Json::parse(report.substr(report.find('{')))["seen"].get<std::vector<int>>();
  ASSERT_GE(seen.size(), 2u) << report;
  int largest = 0;
  for (size_t i = 1; i < seen.size(); ++i) largest = std::max(largest, seen[i - 1] - seen[i]);
  std::printf("     %zu wheel events to the first message; largest step %d messages\n", seen.size() - 1, largest);
  EXPECT_GE(seen.front(), kMessages - 30) << report;
  EXPECT_EQ(seen.back(), 1) << report;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i - 1], seen[i]) << "the view went down at wheel event " << i << ": " << report;
    EXPECT_LT(seen[i - 1] - seen[i], 100) << "one wheel event skipped a page at " << i << ": " << report;
  }
  EXPECT_TRUE(run.exited);
  EXPECT_TRUE(run.keep_screenshot("korvale-fast-wheel.png"));
}

}  // namespace
