// The history watcher of the event pump against the test organisation
// server behind a real tunnel: its first pass restores the backup another
// device made ("messenger-changed", then "history-status"), it runs again
// after its period, history_status answers the last status, and a failed
// pass only writes to notify.log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "../device/org.hpp"
#include "kor_test/messaging_org.hpp"
#include "messaging/messenger_start.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"

using namespace kor;
using namespace kor::test;
using kor::testmsg::MessagingOrg;

namespace {

std::optional<std::size_t> wait_for(Client& c, std::vector<FakeShell::Event>& seen, std::size_t from,
                                    const std::function<bool(const FakeShell::Event&)>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    for (auto& e : c.shell.take_events()) seen.push_back(std::move(e));
    for (std::size_t i = from; i < seen.size(); ++i)
      if (pred(seen[i])) return i;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(HistoryWatcher, RestoresOnItsFirstPassAndReportsEachPass) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  MessagingOrg org(1000);
  std::string alice = org.api.add_user("alice", "Alice", "pw");
  session::KeyPrf prf{"cred-1", SecretBytes(32, 7)};

  // The first device, without a pump: one message and a pass that uploads it.
  auto first_profile = org.enroll("dev-a", org.files.path / "dev-a");
  auto first_conn = org.sign_in(first_profile, alice);
  first_conn->set_prf(prf);
  auto first = messenger::Messenger::open(first_conn, first_profile);
  std::string conv = first->create_conversation("channel", "notes", "", {});
  first->send_text(conv, "from the first device", std::nullopt);
  ASSERT_EQ(first->sync_history(), (history::HistoryStatus{"ok", 0, true}));

  // The second device with the command layer and its pump.
  Client b(org.files.path / "dev-b");
  org.enroll("dev-b", b.profile());
  b.core.connection.set(org.sign_in(b.profile(), alice));
  b.core.connection.get()->set_prf(prf);
  b.app.history_every = std::chrono::milliseconds(500);
  EXPECT_EQ(b.ok("history_status"), nullptr);
  ASSERT_EQ(lib::start_messenger(b.app), std::nullopt);

  std::vector<FakeShell::Event> seen;
  auto restored = wait_for(b, seen, 0, [](const FakeShell::Event& e) { return e.name == "history-status"; });
  ASSERT_TRUE(restored);
  EXPECT_EQ(seen[*restored].payload.dump(), R"({"state":"ok","restored":1,"key_protects":true})");
  ASSERT_GT(*restored, 0u);
  EXPECT_EQ(seen[*restored - 1].name, "messenger-changed");
  lib::Json list = b.ok("messages", {{"conversation", conv}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["body"], "from the first device");

  // The next pass comes after the period and restores nothing new.
  auto again = wait_for(b, seen, *restored + 1, [](const FakeShell::Event& e) { return e.name == "history-status"; });
  ASSERT_TRUE(again);
  EXPECT_EQ(seen[*again].payload.dump(), R"({"state":"ok","restored":0,"key_protects":true})");
  EXPECT_EQ(b.ok("history_status").dump(), R"({"state":"ok","restored":0,"key_protects":true})");

  // A backup changed on the server fails the pass: one line in notify.log,
  // and the last status stays.
  org.with_state([&](orgserver::State& st) {
    auto& h = st.history[alice];
    (*h.backup)[20] ^= 1;
    ++h.backup_updated;
  });
  std::string log;
  for (int i = 0; i < 1200; ++i) {
    log = read_text(b.profile() / "notify.log");
    if (log.find("history backup: ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log.find("history backup: the history could not be decrypted"), std::string::npos) << log;
  EXPECT_EQ(b.ok("history_status").dump(), R"({"state":"ok","restored":0,"key_protects":true})");
}
