// The update commands against the test organisation server through the real
// tunnel: the check reads a signed release, the download is bounded by the
// announced size, and a build-folder program refuses to install.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "org.hpp"
#include "release_maker.hpp"
#include "session/connection.hpp"
#include "util/atomic_file.hpp"

using namespace kor;
using namespace kor::test;

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path path;
  Scratch() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kor-update-e2e-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

release::MadeRelease make_next(const fs::path& dir) {
  fs::path b = dir / "src/Korvale.app";
  fs::create_directories(b / "Contents/MacOS");
  fs::create_directories(b / "Contents/Resources");
  fs::copy_file(fs::path(KOR_BINARY_DIR) / "app/generated/Info.plist", b / "Contents/Info.plist");
  std::ofstream(b / "Contents/MacOS/korvale") << "#!/bin/sh\nexit 0\n";
  std::ofstream(b / "Contents/Resources/Korvale.icns") << "icns";
  release::ReleaseOptions o;
  o.version = "0.2.42";
  o.release_private_pem = fsx::read_file(KOR_RELEASE_PRIVATE_KEY);
  o.bundle_private_pem = fsx::read_file(KOR_BUNDLE_PRIVATE_KEY);
  o.notes = "Faster start";
  return release::make_release(b, o, dir / "work");
}

TEST(UpdateCommands, CheckAndDownloadThroughTheTunnel) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Org org;
  Scratch root;
  Client client(root.path / "client");
  client.ok("enroll", {{"link", org.service.mint_link("alice")}, {"deviceName", "d"}});
  ASSERT_TRUE(org.service.approve(*org.service.enrolled().at(0).verification_code));
  ASSERT_EQ(client.ok("connect")["connected"], true);

  // Nothing offered.
  lib::Json s = client.ok("update_check");
  EXPECT_EQ(s["status"], "up_to_date") << s.dump();
  EXPECT_EQ(s["supported"], true);
  EXPECT_EQ(client.err("update_install"), "update_none");

  auto rel = make_next(root.path);
  {
    std::lock_guard l(org.api.state().mu);
    org.api.state().update_answers["macos"] = rel.answer;
    org.api.state().update_files["macos"][rel.file] = rel.archive;
  }
  s = client.ok("update_check");
  ASSERT_EQ(s["status"], "idle") << s.dump();
  EXPECT_EQ(s["available"].dump(), R"({"version":"0.2.42","severity":"normal","notes":"Faster start"})");
  EXPECT_EQ(s["policy"], "user");
  // Four hours after the version was first seen, during this check.
  std::int64_t wait = s["auto_at"].get<std::int64_t>() - s["last_check"].get<std::int64_t>();
  EXPECT_GE(wait, 14400000);
  EXPECT_LT(wait, 14400000 + 60000);
  // The organisation's policy is read without a sign-in: under "it" a
  // normal offer installs nothing without the user.
  {
    std::lock_guard l(org.api.state().mu);
    org.api.state().client_updates = "it";
  }
  s = client.ok("update_check");
  ASSERT_EQ(s["status"], "idle") << s.dump();
  EXPECT_EQ(s["policy"], "it");
  EXPECT_TRUE(s["auto_at"].is_null()) << s.dump();
  {
    std::lock_guard l(org.api.state().mu);
    org.api.state().client_updates = "user";
  }

  // The archive arrives whole, then this build-folder program cannot be swapped.
  std::string e = client.err("update_install");
  EXPECT_EQ(e.rfind("update_failed\x1f" "Korvale does not run from an app (", 0), 0u) << e;

  // A body longer than announced stops early as a size mismatch.
  {
    std::lock_guard l(org.api.state().mu);
    org.api.state().update_files["macos"][rel.file] = rel.archive + std::string(200000, 'x');
  }
  EXPECT_EQ(client.err("update_install"), "update_failed\x1f" "downloading the update: archive size differs");

  // A signature over other bytes fails the check and withdraws the offer.
  {
    std::lock_guard l(org.api.state().mu);
    org.api.state().update_answers["macos"]["signature"] =
        release::signed_answer("other", fsx::read_file(KOR_RELEASE_PRIVATE_KEY))["signature"];
  }
  s = client.ok("update_check");
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["error"], "release signature invalid");
  EXPECT_EQ(client.err("update_install"), "update_none");
  std::string log = fsx::read_file(client.profile() / "update.log");
  EXPECT_NE(log.find("check: 0.2.42 offered (normal), policy user, installs at Some("), std::string::npos) << log;
  EXPECT_NE(log.find("check failed: release signature invalid"), std::string::npos);
}

}  // namespace
