// A device waiting for approval that the administrator refuses, in the real
// program against the test organisation server: locked by wrong codes typed
// for it, or revoked. The device's own screen says so and offers the way to
// start over, instead of waiting for an approval that never comes.
#include <gtest/gtest.h>

#include "administration.hpp"
#include "org_window.hpp"

namespace {

using namespace kor::windowtest;

TEST(OrgWindow, EnrollmentRefusedIsTold) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  struct Case {
    const char* name;
    bool by_codes;  // locked by wrong codes, else revoked
  };
  for (const Case c : {Case{"locked by wrong codes", true}, Case{"revoked", false}}) {
    SCOPED_TRACE(c.name);
    kor::test::Org org;
    {
      std::lock_guard lock(org.api.state().mu);
      org.api.state().auth.level = "password_totp";
    }
    Account eve;
    eve.id = org.api.add_user("eve", "Eve Newcomer", "eve long password here");
    eve.link = org.service.mint_link("eve");
    AppRun run("signin/refused_probe.js", eve);
    VirtualDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    run.start(x);

    // The refusal comes once the device shows that it waits, as it would
    // for a person: refused sooner, it might never show the waiting screen.
    std::optional<kor::orgserver::EnrolledDevice> pending;
    for (auto until = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < until;) {
      pending.reset();
      for (const auto& d : org.service.enrolled()) pending = d;
      if (pending && slurp(run.home.dir / "notes.txt").find("pending shown") != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(pending && pending->verification_code) << run.log();
    ASSERT_NE(slurp(run.home.dir / "notes.txt").find("pending shown"), std::string::npos) << run.report() << run.log();
    if (c.by_codes) {
      // Five slips of its code at the console: its last digit wrong.
      const std::string code = *pending->verification_code;
      for (char last : std::string("12345")) {
        std::string slip = code.substr(0, 5) + (last == code[5] ? '6' : last);
        EXPECT_NE(org.service.approve_code(slip), kor::orgserver::Approval::approved);
      }
    } else {
      kor::orgserver::Administration admin(org.api, org.service);
      ASSERT_TRUE(admin.revoke(pending->device_id));
    }
    run.wait(360s);
    const std::string report = run.report();
    EXPECT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run.log();
    EXPECT_NE(report.find("This device is not active (revoked or not approved)."), std::string::npos) << report;
    EXPECT_TRUE(run.exited);
    EXPECT_TRUE(org.service.enrolled().at(0).refused);
  }
}

}  // namespace
