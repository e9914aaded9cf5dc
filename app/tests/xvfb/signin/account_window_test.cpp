// The password changed in the real program on a virtual display, against the
// test organisation server: through the settings' dialog with a fresh proof,
// which signs the account's other device out; then signed out here, the old
// password refused and the new one accepted.
#include <gtest/gtest.h>

#include "org_window.hpp"

namespace {

using namespace kor::windowtest;

TEST(OrgWindow, PasswordChangedInSettingsSignsInWithTheNewOne) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  ApprovingOrg org;
  Account ada = org.account("ada", "Ada Lovelace", "ada first long password");
  const std::string next = "Ada Second password 22";

  // The same account signed in on another device: the change signs it out.
  org.org.api.add_device("dev-other");
  const std::string other = org.org.api.open_session(ada.id, "dev-other");

  AppRun run("signin/account_probe.js", ada);
  run.home.fill("__NEW_PASSWORD__", next);
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  run.start(x);
  run.wait(360s);

  std::string report = run.report();
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run.log();
  EXPECT_NE(report.find(R"("changed":"Password changed.)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("kept":true,"refused":"Incorrect password.")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("signed_in":true)"), std::string::npos) << report;
  EXPECT_TRUE(run.exited);
  org.with_state([&](kor::orgserver::State& st) {
    const auto& user = st.users.at(ada.id);
    ASSERT_TRUE(user.password);
    EXPECT_TRUE(kor::orgserver::password_matches(*user.password, next));
    EXPECT_FALSE(kor::orgserver::password_matches(*user.password, ada.password));
    EXPECT_FALSE(st.sessions.contains(other));
  });
  EXPECT_TRUE(run.keep_screenshot("korvale-password-changed.png"));
}

}  // namespace
