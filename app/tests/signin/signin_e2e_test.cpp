// Sign-in and account commands through the dispatcher and the real tunnel to
// the test organisation server, with the software security key.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "authenticator/authenticator.hpp"
#include "credentials.hpp"
#include "ctap2/ctap2.hpp"
#include "ctap2/hid.hpp"
#include "org.hpp"
#include "session/connection.hpp"
#include "softkey.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::test;
namespace fs = std::filesystem;

namespace {

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kor-signin-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

softkey::Config fingerprint_key() {
  softkey::Config c;
  c.builtin_uv = true;
  c.keepalives = 0;
  return c;
}

// A security-key prompt that never asks for a PIN (the key reads a fingerprint).
struct QuietPrompt : KeyInteraction {
  void status(KeyStatus) override {}
  std::optional<SecretString> pin(const PinRequest&) override { return std::nullopt; }
  bool is_cancelled() override { return false; }
  void log(const std::string&) override {}
};

// One organisation and one enrolled, approved and connected device; each
// test adds its users and points the device at one of them.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
    org = std::make_unique<Org>();
    client = std::make_unique<Client>(root.path);
    client->app.keys = &key;
    {
      auto& st = org->api.state();
      std::lock_guard lock(st.mu);
      st.auth.pbkdf2_iterations = 1000;
    }
    client->ok("enroll", {{"link", org->service.mint_link("nobody")}, {"deviceName", "Test Mac"}});
    auto enrolled = org->service.enrolled();
    ASSERT_EQ(enrolled.size(), 1u);
    device_id = enrolled[0].device_id;
    ASSERT_TRUE(org->service.approve(*enrolled[0].verification_code));
    ASSERT_EQ(client->ok("connect")["connected"], true);
    conn = client->core.connection.get();
  }
  void TearDown() override {
    conn.reset();
    // The messenger started by a sign-in stops first; stopping the server
    // then ends its pump's long poll at once.
    if (client) client->core.messenger.set(nullptr);
    org.reset();
    client.reset();
  }

  template <class F>
  decltype(auto) with_state(F&& f) {
    auto& st = org->api.state();
    std::lock_guard lock(st.mu);
    return f(st);
  }
  void policy(const std::string& level, std::uint32_t min_keys = 1) {
    with_state([&](orgserver::State& st) {
      st.auth.level = level;
      st.auth.min_keys = min_keys;
    });
  }
  // A user the device now signs in as.
  std::string user(const std::string& name, const std::string& password, bool can_admin = false) {
    std::string id = org->api.add_user(name, "User " + name, password, can_admin);
    with_state([&](orgserver::State& st) { st.devices[device_id].username = name; });
    return id;
  }
  orgserver::User account(const std::string& id) {
    return with_state([&](orgserver::State& st) { return st.users.at(id); });
  }
  // The authenticator-app code for a base32 secret, `steps` away from now.
  std::string code(const std::string& secret, int steps = 0) {
    auto now = with_state([](orgserver::State& st) { return st.now_ms(); });
    return orgserver::totp_code(*orgserver::base32_decode(secret), orgserver::totp_step(now) + steps);
  }
  void advance(std::int64_t ms) {
    with_state([&](orgserver::State& st) { st.clock_offset_ms += ms; });
  }
  bool signed_in() { return conn->token() && conn->user(); }

  // Password then first security key, ending signed in.
  void sign_up_with_key(const std::string& password) {
    lib::Json step = client->ok("sign_in", {{"password", password}});
    ASSERT_EQ(step.dump(), R"({"step":"setup","needs_password":false,"can_add_key":false,"method":"key"})");
    ASSERT_EQ(client->ok("first_setup", {{"password", nullptr}, {"keyName", " My key "}, {"platform", nullptr}}),
              nullptr);
    ASSERT_TRUE(signed_in());
  }
  lib::Answer raw_call(const std::string& cmd, Bytes body) {
    Answers answers;
    lib::Invocation inv;
    inv.command = cmd;
    inv.args = lib::RawBody{std::move(body), {}};
    inv.window = "main";
    inv.reply = answers.reply();
    lib::invoke_handler(client->app, std::move(inv));
    EXPECT_TRUE(answers.wait_for(1, std::chrono::seconds(60)));
    EXPECT_TRUE(answers.got.at(0).ok);
    return answers.got.at(0).value;
  }

  TempRoot root;
  softkey::SoftKey key{fingerprint_key()};
  std::unique_ptr<Org> org;
  std::unique_ptr<Client> client;
  std::shared_ptr<session::Connection> conn;
  std::string device_id;
};

TEST_F(SignIn, PasswordAndKeyFirstKeySetupQuickSignInAndSignOut) {
  policy("fido2_any");
  std::string id = user("alice", "correct horse battery");
  EXPECT_EQ(client->ok("auth_state")["key_count"], 0);
  // Nothing pending yet.
  EXPECT_EQ(client->err("use_security_key"), "challenge_expired");
  sign_up_with_key("correct horse battery");
  EXPECT_EQ(account(id).keys.at(0).name, " My key ");  // sent as typed
  EXPECT_TRUE(account(id).keys.at(0).prf);
  EXPECT_EQ(conn->user()->username, "alice");
  EXPECT_FALSE(conn->prf());  // a registration gives no key sign-in secret

  EXPECT_EQ(client->ok("sign_out"), nullptr);
  EXPECT_FALSE(conn->token());

  // Password, then the key: the key sign-in secret is the key's PRF output
  // for the account's history salt.
  lib::Json step = client->ok("sign_in", {{"password", "correct horse battery"}});
  EXPECT_EQ(step.dump(), R"({"step":"key","needs_password":false,"can_add_key":false,"method":""})");
  EXPECT_EQ(client->ok("use_security_key"), nullptr);
  ASSERT_TRUE(signed_in());
  auto prf = conn->prf();
  ASSERT_TRUE(prf);
  orgserver::User u = account(id);
  Bytes cred = u.keys.at(0).credential_id;
  EXPECT_EQ(prf->credential_id, base64::encode_url(cred));
  Bytes expected = key.expected_prf(cred, u.history_salt);
  EXPECT_EQ(Bytes(prf->output.begin(), prf->output.end()), expected);
  EXPECT_GT(u.keys.at(0).sign_count, 1u);

  // Quick sign-in: the key alone. The step is consumed by its first use.
  EXPECT_EQ(client->ok("sign_in_quick")["step"], "key");
  EXPECT_EQ(client->ok("use_security_key"), nullptr);
  EXPECT_EQ(client->err("use_security_key"), "challenge_expired");
  EXPECT_TRUE(conn->prf());

  // An account open for registration offers to add a key on this device
  // instead: the key step becomes the setup step.
  with_state([&](orgserver::State& st) { st.users.at(id).registration_open = true; });
  step = client->ok("sign_in", {{"password", "correct horse battery"}});
  EXPECT_EQ(step.dump(), R"({"step":"key","needs_password":false,"can_add_key":true,"method":""})");
  EXPECT_EQ(client->ok("add_key_here"), nullptr);
  EXPECT_EQ(client->err("use_security_key"), "challenge_expired");  // the key step is gone
  step = client->ok("sign_in", {{"password", "correct horse battery"}});
  EXPECT_EQ(client->ok("add_key_here"), nullptr);
  softkey::SoftKey spare(fingerprint_key());
  client->app.keys = &spare;
  EXPECT_EQ(client->ok("first_setup", {{"password", nullptr}, {"keyName", "Spare"}, {"platform", false}}), nullptr);
  client->app.keys = &key;
  EXPECT_EQ(account(id).keys.size(), 2u);
  EXPECT_FALSE(conn->prf());

  // Sign-out forgets token, user and secret, and keeps nothing on disk.
  std::string token = *conn->token();
  EXPECT_EQ(client->ok("sign_out"), nullptr);
  EXPECT_FALSE(conn->token());
  EXPECT_FALSE(conn->user());
  EXPECT_FALSE(conn->prf());
  for (const auto& f : fs::recursive_directory_iterator(client->root)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(token), std::string::npos) << f.path();
  }
  // The server dropped the session: the token no longer opens anything.
  EXPECT_TRUE(with_state([&](orgserver::State& st) { return !st.sessions.contains(token); }));
}

TEST_F(SignIn, KeyAssertionsAreCheckedByTheServer) {
  policy("fido2_any");
  std::string id = user("bob", "correct horse battery");
  sign_up_with_key("correct horse battery");
  client->ok("sign_out");

  // A recording authenticator over the same key, to replay and forge.
  ctap2::Ctap2Authenticator real(std::make_unique<ctap2::HidTransport>(key), std::make_shared<QuietPrompt>());
  auto step_of = [&] {
    auto s = conn->login("correct horse battery");
    return std::get<session::LoginStep::Key>(s.value);
  };
  auto post = [&](const std::string& token, const json::Json& credential) -> std::string {
    try {
      conn->post_public("/auth/login/key", json::Json{{"token", token}, {"credential", credential}});
      return "ok";
    } catch (const Error& e) {
      return e.api_error() ? e.api_error()->code : e.full();
    }
  };
  auto s1 = step_of();
  json::Json good = real.get_assertion(s1.options);
  session::read_prf(good);
  // A forged signature, then the same token again: single use.
  json::Json forged = good;
  std::string sig = forged["response"]["signature"];
  sig[5] = sig[5] == 'A' ? 'B' : 'A';
  forged["response"]["signature"] = sig;
  EXPECT_EQ(post(s1.token, forged), "key_verification_failed");
  EXPECT_EQ(post(s1.token, good), "challenge_expired");
  // The captured assertion answers another challenge: refused.
  auto s2 = step_of();
  EXPECT_EQ(post(s2.token, good), "key_verification_failed");
  // An expired challenge.
  auto s3 = step_of();
  json::Json late = real.get_assertion(s3.options);
  advance(121000);
  EXPECT_EQ(post(s3.token, late), "challenge_expired");
  // A sign count that does not rise: a cloned key.
  auto s4 = step_of();
  json::Json fresh = real.get_assertion(s4.options);
  with_state([&](orgserver::State& st) { st.users.at(id).keys.at(0).sign_count = 1u << 30; });
  EXPECT_EQ(post(s4.token, fresh), "key_clone_detected");
  EXPECT_FALSE(conn->token());
}

TEST_F(SignIn, PasswordAndTotpWithFirstTotpSetup) {
  policy("password_totp");
  std::string id = user("carol", "");  // no password yet
  lib::Json state = client->ok("auth_state");
  EXPECT_EQ(state["has_password"], false);
  EXPECT_EQ(state["allowed_authenticators"], "password_totp");
  lib::Json step = client->ok("sign_in", {{"password", ""}});
  EXPECT_EQ(step.dump(), R"({"step":"setup","needs_password":true,"can_add_key":false,"method":"totp"})");
  EXPECT_EQ(client->err("totp_setup_begin", {{"password", "short"}}), "password_too_short");
  lib::Json secret = client->ok("totp_setup_begin", {{"password", "a long new password"}});
  EXPECT_EQ(secret["account"], "carol");
  const std::string s = secret["secret"];
  EXPECT_NE(secret["uri"].get<std::string>().find("secret=" + s), std::string::npos);
  EXPECT_EQ(client->err("totp_setup_finish", {{"code", "000000"}}), "invalid_totp");
  const std::string first_code = code(s);
  EXPECT_EQ(client->ok("totp_setup_finish", {{"code", first_code}}), nullptr);
  ASSERT_TRUE(signed_in());
  EXPECT_TRUE(account(id).totp_secret);
  client->ok("sign_out");

  // Password and code. Wrong password, wrong code, the code already used.
  EXPECT_EQ(client->err("sign_in", {{"password", "wrong"}}), "invalid_credentials");
  EXPECT_EQ(client->ok("sign_in", {{"password", "a long new password"}})["step"], "totp");
  EXPECT_EQ(client->err("sign_in_totp", {{"code", "12345"}}), "invalid_totp");
  // The very code the setup took (computed again, it could belong to the next
  // step if the clock crossed one since), and again once its step has passed,
  // while it still falls within the step either side that codes may be late.
  EXPECT_EQ(client->err("sign_in_totp", {{"code", first_code}}), "invalid_totp");
  advance(30000);
  EXPECT_EQ(client->err("sign_in_totp", {{"code", first_code}}), "invalid_totp");
  advance(30000);
  EXPECT_EQ(client->ok("sign_in_totp", {{"code", code(s)}}), nullptr);
  EXPECT_TRUE(signed_in());
  EXPECT_FALSE(conn->prf());
  EXPECT_EQ(client->err("sign_in_totp", {{"code", code(s)}}), "challenge_expired");
}

// A person sets up the authenticator app while installing it on a phone:
// the setup waits for minutes, and one that ran out offers the same key at
// the next sign-in, so the account already added in the app still works.
TEST_F(SignIn, SetupWaitsForAPerson) {
  policy("password_totp");
  std::string id = user("dana", "a long password here");
  ASSERT_EQ(client->ok("sign_in", {{"password", "a long password here"}})["step"], "setup");
  const std::string s = client->ok("totp_setup_begin", {{"password", nullptr}})["secret"];
  advance(5 * 60 * 1000);  // the app installed and the key scanned
  EXPECT_EQ(client->err("totp_setup_finish", {{"code", "000000"}}), "invalid_totp");
  advance(11 * 60 * 1000);  // gone for longer than the setup lasts
  EXPECT_EQ(client->err("totp_setup_finish", {{"code", code(s)}}), "challenge_expired");
  EXPECT_FALSE(account(id).totp_secret);

  // Signed in again, the same key: the code of the app's account is taken.
  ASSERT_EQ(client->ok("sign_in", {{"password", "a long password here"}})["step"], "setup");
  EXPECT_EQ(client->ok("totp_setup_begin", {{"password", nullptr}})["secret"], s);
  EXPECT_EQ(client->ok("totp_setup_finish", {{"code", code(s)}}), nullptr);
  ASSERT_TRUE(signed_in());
  EXPECT_EQ(account(id).totp_secret, orgserver::base32_decode(s));
  EXPECT_FALSE(account(id).totp_pending);
}

TEST_F(SignIn, LockedAccountAndForcedPasswordChange) {
  policy("password_totp");
  std::string id = user("dave", "first password 123", true);
  with_state([&](orgserver::State& st) {
    auto& u = st.users.at(id);
    u.totp_secret = orgserver::random_bytes(20);
    u.password_must_change = true;
  });
  const std::string s = orgserver::base32_encode(*account(id).totp_secret);
  client->ok("sign_in", {{"password", "first password 123"}});
  client->ok("sign_in_totp", {{"code", code(s)}});
  EXPECT_EQ(client->ok("auth_state")["password_must_change"], true);
  // The forced change needs no further proof; the next one does.
  EXPECT_EQ(client->ok("change_password", {{"new", "second password 123"}}), nullptr);
  EXPECT_EQ(client->ok("auth_state")["password_must_change"], false);
  EXPECT_EQ(client->err("change_password", {{"new", "third password 123"}}), "verification_required");
  advance(30000);
  EXPECT_EQ(client->err("verify_account", {{"password", "first password 123"}, {"code", code(s)}}),
            "invalid_credentials");
  EXPECT_EQ(client->ok("verify_account", {{"password", "second password 123"}, {"code", code(s)}}), nullptr);
  EXPECT_EQ(client->err("change_password", {{"new", "second password 123"}}), "password_unchanged");
  EXPECT_EQ(client->ok("change_password", {{"new", "third password 123"}}), nullptr);
  // Administrator access at this level asks for the app's code.
  std::string token = *conn->token();
  EXPECT_EQ(client->err("open_admin", {{"code", nullptr}}), "totp_required");
  EXPECT_EQ(client->err("open_admin", {{"code", "000000"}}), "invalid_totp");
  advance(30000);
  EXPECT_EQ(client->ok("open_admin", {{"code", code(s)}}), nullptr);
  EXPECT_TRUE(with_state([&](orgserver::State& st) { return st.admin_until.contains(token); }));
  EXPECT_TRUE(client->shell.has_window("admin"));
  // Open already: brought forward, nothing asked of the server.
  EXPECT_EQ(client->ok("open_admin", {{"code", nullptr}}), nullptr);
  client->ok("sign_out");
  EXPECT_FALSE(client->shell.has_window("admin"));

  // Five wrong passwords lock the account; the right one then fails too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client->err("sign_in", {{"password", "nope"}}), "invalid_credentials");
  EXPECT_EQ(client->err("sign_in", {{"password", "third password 123"}}), "account_locked");
}

TEST_F(SignIn, KeysAvatarAdminAccessAndUnconfirmedSignOut) {
  policy("fido2_any", 1);
  std::string id = user("erin", "correct horse battery", true);
  sign_up_with_key("correct horse battery");

  // Keys: a change needs a fresh proof (a touch of the registered key).
  EXPECT_EQ(client->err("add_security_key", {{"name", "Spare"}, {"platform", false}}), "verification_required");
  EXPECT_EQ(client->ok("verify_account", {{"password", "correct horse battery"}, {"code", nullptr}}), nullptr);
  // The software key refuses a second credential for the same account, so
  // the spare key is another software key.
  softkey::SoftKey spare(fingerprint_key());
  client->app.keys = &spare;
  EXPECT_EQ(client->ok("add_security_key", {{"name", "  Spare  "}, {"platform", false}}), nullptr);
  client->app.keys = &key;
  lib::Json keys = client->ok("my_keys");
  ASSERT_EQ(keys["keys"].size(), 2u);
  EXPECT_EQ(keys["keys"][1]["name"], "Spare");
  EXPECT_EQ(keys["verified"], true);
  EXPECT_EQ(client->err("remove_security_key", {{"id", "a/b"}}), "invalid key id");
  const std::string first = keys["keys"][0]["id"];
  const std::string second = keys["keys"][1]["id"];
  EXPECT_EQ(client->ok("remove_security_key", {{"id", first}}), nullptr);
  EXPECT_EQ(client->err("remove_security_key", {{"id", second}}), "min_keys");
  EXPECT_EQ(account(id).keys.size(), 1u);

  // Avatar: set, read (then from the cache), removed.
  Bytes png = to_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  lib::Answer stamp = raw_call("set_avatar_image", png);
  const std::string at = std::get<lib::Json>(stamp.value);
  lib::Json profile = client->ok("profile");
  EXPECT_EQ(profile["user_id"], id);
  EXPECT_EQ(profile["avatar_at"], at);
  EXPECT_EQ(profile["can_admin"], true);
  auto got = client->call("avatar", {{"user", id}, {"at", at}});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(std::get<Bytes>(got.value.value), png);
  EXPECT_EQ(client->ok("remove_avatar"), nullptr);
  EXPECT_EQ(client->ok("profile")["avatar_at"], nullptr);
  EXPECT_EQ(client->err("avatar", {{"user", id}, {"at", "later"}}), "not_found");
  EXPECT_EQ(client->err("avatar", {{"user", "zz"}, {"at", "later"}}), "invalid user id");

  // Administrator access by the remaining key: granted on the server, and
  // the console window opens.
  client->app.keys = &spare;
  std::string token = *conn->token();
  EXPECT_EQ(client->ok("open_admin", {{"code", ""}}), nullptr);
  EXPECT_TRUE(with_state([&](orgserver::State& st) { return st.admin_until.contains(token); }));
  EXPECT_TRUE(client->shell.has_window("admin"));
  client->app.keys = &key;

  // The server no longer knows the session: sign-out is not confirmed, the
  // device is signed out all the same and says so.
  with_state([](orgserver::State& st) { st.sessions.clear(); });
  std::string answer = client->err("sign_out");
  EXPECT_EQ(answer.substr(0, answer.find('\x1f')), "signed_out_locally");
  EXPECT_NE(answer.find("unauthenticated"), std::string::npos);
  EXPECT_FALSE(conn->token());
  EXPECT_FALSE(conn->user());
}

}  // namespace
