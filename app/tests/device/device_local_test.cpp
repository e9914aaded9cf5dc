// The device commands where no server is involved.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "org.hpp"

using namespace kor;
using namespace kor::test;

namespace {

// A client on its own randomly named root directory, so that runs do not see each other's files.
// The profile directory is created here because the tests write files into it directly.
struct Local {
  std::filesystem::path root;
  std::unique_ptr<Client> client;
  Local() {
    std::random_device rd;
    root = std::filesystem::temp_directory_path() / ("kor-device-local-" + std::to_string(rd()));
    std::filesystem::create_directories(root);
    client = std::make_unique<Client>(root);
    std::filesystem::create_directories(client->profile());
  }
  ~Local() {
    // The client goes first, so it no longer exists when its directory is removed. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    client.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

}  // namespace

TEST(DeviceLocal, StatusOfAMissingOrDamagedRecord) {
  Local l;
  // The order matters: the first pass needs device.json to be absent, and the second writes two
  // spaces, which is not valid JSON. Both must give the same answer.
  for (bool damaged : {false, true}) {
    if (damaged) std::ofstream(l.client->profile() / "device.json") << "  ";
    lib::Json s = l.client->ok("app_info");
    EXPECT_EQ(s["enrolled"], false);
    for (const char* k : {"status", "server_name", "server_host", "user", "device_name", "verification_code",
                          "key_protection"})
      EXPECT_EQ(s[k], nullptr) << k;
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["signed_in"], false);
    // On this platform the device key is a software key, and the page is told so.
#ifndef __APPLE__
    EXPECT_EQ(s["key_storage"], "file");
#endif
  }
}

TEST(DeviceLocal, RefusalsBeforeAnyNetwork) {
  Local l;
  EXPECT_EQ(l.client->err("enroll", {{"link", "https://example.org/enroll"}}), "not a Korvale enrollment link");
  // No event at all, so the link was refused before any progress was reported.
  EXPECT_TRUE(l.client->shell.take_events().empty());
  EXPECT_EQ(l.client->err("connect"), "this device is not enrolled");
  EXPECT_FALSE(l.client->core.connection.get());
  EXPECT_EQ(l.client->err("setup_owner", {{"owner", {{"display_name", "A"}, {"email", "a@b"}, {"password", "p"},
                                                     {"language", "en"}}}}),
            "invalid args `owner` for command `setup_owner`: missing field `username`");
  EXPECT_EQ(l.client->err("setup_check", {{"address", "127.0.0.1:1"}, {"code", "ABC"}}), "invalid_code");
}

TEST(DeviceLocal, ForgetWithoutEnrollment) {
  Local l;
  // Opened only so that its closing by forget_device can be seen below.
  l.client->shell.add_window("admin");
  std::ofstream(l.client->profile() / "mls.secret") << "old";
  std::ofstream(l.client->profile() / "device.key") << "old";
  EXPECT_EQ(l.client->ok("forget_device"), nullptr);
  EXPECT_FALSE(l.client->shell.has_window("admin"));
  EXPECT_FALSE(std::filesystem::exists(l.client->profile() / "mls.secret"));
  // Without a record nothing says where the key lives: it stays.
  EXPECT_TRUE(std::filesystem::exists(l.client->profile() / "device.key"));

  // A damaged record: an error, and nothing is removed.
  std::ofstream(l.client->profile() / "device.json") << "{";
  // The first forget_device removed this file, so it is written again; otherwise the last check
  // could not pass.
  std::ofstream(l.client->profile() / "mls.secret") << "old";
  // rfind with position 0 matches only at the start, so the rest of the message is left open.
  EXPECT_EQ(l.client->err("forget_device").rfind("device.json is damaged", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(l.client->profile() / "mls.secret"));
}
