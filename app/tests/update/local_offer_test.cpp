// The update the local server offers: made from a bundle of this build, it
// passes the client's own checks (signature against the built-in key, the
// description's rules, the archive's size, hash and entries) with a version
// above the build's.
#include <gtest/gtest.h>

#include <fstream>

#include "state/config.hpp"
#include "update/archive.hpp"
#include "update/release.hpp"
#include "update_offer.hpp"
#include "util/atomic_file.hpp"

namespace kor::update {
namespace {

namespace fs = std::filesystem;

TEST(LocalOffer, NextPatchVersion) {
  EXPECT_EQ(localserver::next_patch_version("0.2.8"), "0.2.9");
  EXPECT_EQ(localserver::next_patch_version("1.4.99"), "1.4.100");
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.x", "1..3", "1.2.-3", "1.2.+3", " 1.2.3", "1.2.4294967295"})
    EXPECT_THROW(localserver::next_patch_version(bad), std::invalid_argument) << bad;
}

TEST(LocalOffer, OfferedReleasePassesTheClientChecks) {
  char tmpl[] = "/tmp/kor-local-offer-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path bundle = root / "Korvale.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  fs::copy_file(fs::path(KOR_BINARY_DIR) / "app/generated/Info.plist", bundle / "Contents/Info.plist");
  std::ofstream(bundle / "Contents/MacOS/korvale") << "#!/bin/sh\nexit 0\n";
  std::ofstream(bundle / "Contents/Resources/Korvale.icns") << "icns";

  const std::string built = localserver::bundle_version(bundle);
  release::MadeRelease made = localserver::make_update_offer(bundle, root / "work");
  orgserver::State state;
  localserver::offer_update(state, made);

  Release r = parse_release(verify_release(state.update_answers.at("macos")));
  ASSERT_TRUE(r.client_mac);
  EXPECT_GT(r.client_mac->version, parse_version(built));
  EXPECT_EQ(r.client_mac->version.text(), made.version);
  const std::string& archive = state.update_files.at("macos").at(r.client_mac->file);
  EXPECT_NO_THROW(verify_archive(*r.client_mac, archive));
  auto entries = read_archive(archive);
  EXPECT_NO_THROW(check_entry_names(entries));
  for (const auto& e : entries)
    if (e.name == "Korvale.app/Contents/Info.plist") { EXPECT_NE(e.data.find("<string>" + made.version + "</string>"), std::string::npos); }
  // The bundle it was made from is left as it was.
  EXPECT_EQ(localserver::bundle_version(bundle), built);

  // Installed, the program inside reports the offered version, as its
  // bundle says: the update is not offered again after the relaunch.
  EXPECT_EQ(lib::installed_bundle_version(bundle / "Contents/MacOS/korvale").value_or(""), built);
  fs::path installed = root / "Installed.app";
  fs::create_directories(installed / "Contents/MacOS");
  std::ofstream(installed / "Contents/MacOS/korvale") << "program";
  for (const auto& e : entries)
    if (e.name == "Korvale.app/Contents/Info.plist") std::ofstream(installed / "Contents/Info.plist") << e.data;
  EXPECT_EQ(lib::installed_bundle_version(installed / "Contents/MacOS/korvale").value_or(""), made.version);
  // Outside a bundle, or with no valid version in it: the compiled-in one is used.
  std::ofstream(root / "korvale") << "program";
  EXPECT_FALSE(lib::installed_bundle_version(root / "korvale"));
  std::ofstream(installed / "Contents/Info.plist")
      << "<key>CFBundleShortVersionString</key><string>not a version</string>";
  EXPECT_FALSE(lib::installed_bundle_version(installed / "Contents/MacOS/korvale"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kor::update
