// The history key and backup across the devices of one user: the first
// device creates and registers the key, wraps it for its security key and
// uploads the backup; a second device signed in with the same key unwraps
// it and gets the conversations' history back; a device signed in with an
// authenticator code gets no key, one with another security key finds the
// history locked; a tampered wrap or backup is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "authenticator/keyprompt.hpp"
#include "credentials.hpp"
#include "ctap2/ctap2.hpp"
#include "ctap2/hid.hpp"
#include "history/history.hpp"
#include "kor_test/error_of.hpp"
#include "kor_test/messaging_org.hpp"
#include "messenger/backup.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "softkey.hpp"

using namespace kor;
using kor::history::HistoryStatus;
using kor::testmsg::MessagingOrg;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "correct horse battery";

struct QuietPrompt : KeyInteraction {
  void status(KeyStatus) override {}
  std::optional<SecretString> pin(const PinRequest&) override { return std::nullopt; }
  bool is_cancelled() override { return false; }
  void log(const std::string&) override {}
};

softkey::Config fingerprint_key() {
  softkey::Config c;
  c.builtin_uv = true;
  c.keepalives = 0;
  return c;
}

struct Device {
  fs::path profile;
  std::shared_ptr<session::Connection> conn;
  std::shared_ptr<messenger::Messenger> m;

  std::vector<std::string> bodies(const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& msg : m->messages(conversation)) out.push_back(msg.body);
    return out;
  }
};

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
    org = std::make_unique<MessagingOrg>(1000);
    user = org->api.add_user("alice", "Alice", kPassword);
    org->with_state([](orgserver::State& st) { st.auth.pbkdf2_iterations = 1000; });
  }

  // A new enrolled device of alice, connected through the tunnel.
  Device device(const std::string& id) {
    Device d;
    d.profile = org->enroll(id, org->files.path / id);
    org->with_state([&](orgserver::State& st) { st.devices[id].username = "alice"; });
    d.conn = session::Connection::open(d.profile, session::kor_tunnel_starter());
    return d;
  }
  // Password and security key; the key is registered on its first use.
  void sign_in_with_key(Device& d, softkey::SoftKey& key) {
    ctap2::Ctap2Authenticator auth(std::make_unique<ctap2::HidTransport>(key), std::make_shared<QuietPrompt>());
    session::LoginStep step = d.conn->login(kPassword);
    if (auto* setup = std::get_if<session::LoginStep::Setup>(&step.value)) {
      d.conn->setup_key(setup->setup_token, std::nullopt, setup->needs_password, "Key", std::nullopt, auth);
      step = d.conn->login(kPassword);
    }
    auto& k = std::get<session::LoginStep::Key>(step.value);
    d.conn->login_key(k.token, k.options, auth);
    ASSERT_TRUE(d.conn->prf());
  }
  void sign_in_with_code(Device& d) {
    Bytes secret = orgserver::random_bytes(20);
    std::int64_t now = org->with_state([&](orgserver::State& st) {
      st.auth.level = "password_totp";
      st.users.at(user).totp_secret = secret;
      return st.now_ms();
    });
    session::LoginStep step = d.conn->login(kPassword);
    d.conn->login_totp(std::get<session::LoginStep::Totp>(step.value).token,
                       orgserver::totp_code(secret, orgserver::totp_step(now)));
    org->with_state([](orgserver::State& st) { st.auth.level = "fido2_any"; });
    ASSERT_FALSE(d.conn->prf());
  }
  void open(Device& d) {
    d.m = messenger::Messenger::open(d.conn, d.profile);
    d.m->sync(false);
  }
  orgserver::HistoryRecord record() {
    return org->with_state([&](orgserver::State& st) { return st.history[user]; });
  }
  std::size_t requests(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& s : org->api.seen())
      if (s.method == method && s.path == path) ++n;
    return n;
  }
  static HistoryStatus status(const char* state, std::uint64_t restored, bool key_protects) {
    return HistoryStatus{state, restored, key_protects};
  }

  std::unique_ptr<MessagingOrg> org;
  std::string user;
  softkey::SoftKey key{fingerprint_key()};
};

}  // namespace

TEST_F(History, TheSecurityKeyBringsTheHistoryToASecondDevice) {
  Device a = device("dev-a");
  sign_in_with_key(a, key);
  open(a);
  std::string conv = a.m->create_conversation("channel", "notes", "", {});
  std::string first = a.m->send_text(conv, "first", std::nullopt).id;
  a.m->send_text(conv, "second", std::nullopt);
  a.m->send_text(conv, "short-lived", 3600);

  EXPECT_EQ(a.m->sync_history(), status("ok", 0, true));
  auto stored = history::read_key_file(a.profile);
  ASSERT_TRUE(stored);
  orgserver::HistoryRecord rec = record();
  EXPECT_EQ(rec.key_id, stored->id);
  ASSERT_EQ(rec.wraps.size(), 1u);
  EXPECT_EQ(rec.wraps.begin()->first, a.conn->prf()->credential_id);
  EXPECT_EQ(rec.uploads, 1);
  // What went up is the readable history, without the message that expires.
  {
    SecretBytes text = history::open_backup(*stored, user, to_bytes(*rec.backup));
    auto backup = messenger::HistoryBackup::parse(std::string(text.begin(), text.end()));
    ASSERT_EQ(backup.conversations.size(), 1u);
    std::vector<std::string> bodies;
    for (const auto& m : backup.conversations[0].second) bodies.push_back(m.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
  }

  // The next pass reads its own backup back once; then a pass without
  // changes costs only the record's GET.
  EXPECT_EQ(a.m->sync_history(), status("ok", 0, true));
  EXPECT_EQ(requests("GET", "/v1/me/history/backup"), 1u);
  std::size_t gets = requests("GET", "/v1/me/history");
  EXPECT_EQ(a.m->sync_history(), status("ok", 0, true));
  EXPECT_EQ(requests("GET", "/v1/me/history"), gets + 1);
  EXPECT_EQ(requests("GET", "/v1/me/history/backup"), 1u);
  EXPECT_EQ(record().uploads, 1);
  EXPECT_EQ(requests("PUT", "/v1/me/history/key"), 1u);

  // An edit on the first device travels with the next backup.
  a.m->edit_message(conv, first, "first, edited");
  EXPECT_EQ(a.m->sync_history(), status("ok", 0, true));
  EXPECT_EQ(record().uploads, 2);

  // A new device with the same key: it joins the conversation without its
  // past messages, then the pass unwraps the key and restores them.
  Device b = device("dev-b");
  sign_in_with_key(b, key);
  open(b);
  EXPECT_TRUE(b.bodies(conv).empty());
  EXPECT_EQ(b.m->sync_history(), status("ok", 2, true));
  EXPECT_EQ(b.bodies(conv), (std::vector<std::string>{"first, edited", "second"}));
  EXPECT_EQ(history::read_key_file(b.profile)->id, stored->id);
  EXPECT_EQ(record().wraps.size(), 1u);  // the same credential: one wrap
  // It survives a restart of the messenger.
  b.m.reset();
  b.m = messenger::Messenger::open(b.conn, b.profile);
  EXPECT_EQ(b.bodies(conv), (std::vector<std::string>{"first, edited", "second"}));
}

TEST_F(History, NoKeyWithoutTheSecurityKeyAndTamperingIsRefused) {
  Device a = device("dev-a");
  sign_in_with_key(a, key);
  open(a);
  std::string conv = a.m->create_conversation("channel", "notes", "", {});
  a.m->send_text(conv, "kept", std::nullopt);
  ASSERT_EQ(a.m->sync_history(), status("ok", 0, true));
  const int uploads = record().uploads;

  // Signed in with an authenticator code: no key and nothing stored.
  Device t = device("dev-totp");
  sign_in_with_code(t);
  open(t);
  EXPECT_EQ(t.m->sync_history(), status("no_key", 0, false));
  EXPECT_FALSE(fs::exists(t.profile / "history.secret"));
  EXPECT_EQ(record().uploads, uploads);
  EXPECT_TRUE(t.bodies(conv).empty());

  // A wrap changed on the server does not open: locked, nothing stored.
  org->with_state([&](orgserver::State& st) {
    std::string& w = st.history[user].wraps.begin()->second;
    w[20] = w[20] == 'A' ? 'B' : 'A';
  });
  Device b = device("dev-b");
  sign_in_with_key(b, key);
  open(b);
  EXPECT_EQ(b.m->sync_history(), status("locked", 0, true));
  EXPECT_FALSE(fs::exists(b.profile / "history.secret"));
  EXPECT_EQ(record().uploads, uploads);

  // Another security key of the account has no wrap yet: locked as well.
  softkey::SoftKey spare(fingerprint_key());
  Device c = device("dev-c");
  {
    org->with_state([&](orgserver::State& st) { st.users.at(user).registration_open = true; });
    ctap2::Ctap2Authenticator auth(std::make_unique<ctap2::HidTransport>(spare), std::make_shared<QuietPrompt>());
    session::LoginStep step = c.conn->login(kPassword);
    auto& k = std::get<session::LoginStep::Key>(step.value);
    ASSERT_TRUE(k.setup_token);
    c.conn->setup_key(*k.setup_token, std::nullopt, false, "Spare", std::nullopt, auth);
    org->with_state([&](orgserver::State& st) { st.users.at(user).registration_open = false; });
  }
  sign_in_with_key(c, spare);
  open(c);
  EXPECT_EQ(c.m->sync_history(), status("locked", 0, true));
  EXPECT_FALSE(fs::exists(c.profile / "history.secret"));
  EXPECT_EQ(record().wraps.size(), 1u);

  // A backup changed on the server is refused, and the store keeps what it had.
  org->with_state([&](orgserver::State& st) {
    auto& h = st.history[user];
    (*h.backup)[30] ^= 0x01;
    ++h.backup_updated;
  });
  EXPECT_EQ(test::error_of([&] { a.m->sync_history(); }), "the history could not be decrypted");
  EXPECT_EQ(a.bodies(conv), std::vector<std::string>{"kept"});
  // So is one that is not a backup at all.
  org->with_state([&](orgserver::State& st) {
    auto& h = st.history[user];
    h.backup = "KVH2" + h.backup->substr(4);
    ++h.backup_updated;
  });
  EXPECT_EQ(test::error_of([&] { a.m->sync_history(); }), "unknown history backup");
}

TEST_F(History, RestoreMergesIntoKnownConversationsOnly) {
  Device a = device("dev-a");
  a.conn = org->sign_in(a.profile, user);
  open(a);
  std::string conv = a.m->create_conversation("channel", "notes", "", {});
  auto msg = [](const std::string& id, std::int64_t seq, const std::string& body) {
    messenger::ChatMessage m;
    m.id = id;
    m.seq = seq;
    m.body = body;
    m.sent_at = seq * 10;
    return m;
  };
  a.m->with_store_mut([&](messenger::LocalStore& s) {
    auto& list = s.conversations.at(conv).messages;
    list = {msg("m2", 2, "local two"), msg("m4", 4, "local four"), msg("m5", 5, "local five"),
            msg("m6", 6, "local six"), msg("m7", 7, "local seven")};
    list[1].file = messenger::FileRef{"f", "a.txt", 1, "text/plain", "a2V5", "00"};
    list[2].kind = "undecryptable";
    list[4].deleted = true;
  });
  messenger::HistoryBackup b;
  std::vector<messenger::ChatMessage> from_backup = {
      msg("m1", 1, "restored one"),                             // new: inserted before m2
      msg("m2", 2, "other two"),                                // same, unchanged locally
      msg("m4", 4, "gone"),                                     // deleted in the backup
      msg("m5", 5, "five in clear"),                            // local copy undecryptable
      msg("m6", 6, "six, edited"),                              // edited in the backup
      msg("m7", 7, "seven, edited"),                            // edited, but deleted here
      msg("m8", 8, "expiring"),                                 // has an expiry: skipped
      msg("m9", 9, "undecryptable"),                            // skipped
  };
  from_backup[2].deleted = true;
  from_backup[4].edited = true;
  from_backup[5].edited = true;
  from_backup[6].expires_at = 1;
  from_backup[7].kind = "undecryptable";
  b.conversations.push_back({conv, from_backup});
  b.conversations.push_back({"unknown", {msg("x", 1, "not created")}});

  EXPECT_EQ(a.m->restore_backup(b.serialize()), 4u);
  auto list = a.m->with_store([&](const messenger::LocalStore& s) { return s.conversations.at(conv).messages; });
  std::vector<std::string> bodies;
  for (const auto& m : list) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"restored one", "local two", "gone", "five in clear", "six, edited",
                                              "local seven"}));
  EXPECT_TRUE(list[2].deleted);
  EXPECT_FALSE(list[2].file);
  EXPECT_EQ(list[3].kind, "text");
  EXPECT_TRUE(list[4].edited);
  EXPECT_FALSE(a.m->with_store([](const messenger::LocalStore& s) { return s.conversations.contains("unknown"); }));
  EXPECT_EQ(a.m->restore_backup(b.serialize()), 0u);
  EXPECT_EQ(test::error_of([&] { a.m->restore_backup("{\"v\":1}"); }), "history backup: missing field `conversations`");

  // A closed messenger (signed out, device forgotten) writes no key file.
  a.m->close();
  EXPECT_EQ(test::error_of([&] { a.m->sync_history(); }), "signed out");
  EXPECT_FALSE(fs::exists(a.profile / "history.secret"));
  EXPECT_TRUE(record().key_id.empty());
}
