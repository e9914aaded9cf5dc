// The sign-in values read from server answers, session adoption and the PRF
// handling of credentials, without a server.
#include <gtest/gtest.h>

#include "kor_test/error_of.hpp"
#include "session/connection.hpp"
#include "session/signin.hpp"
#include "util/error.hpp"

using kor::Error;
using kor::json::Json;
using kor::test::error_of;
namespace session = kor::session;

namespace {

// What a login answer becomes, written compactly: kind, then its fields.
std::string step_text(const Json& answer) {
  // An unreadable answer makes parse_login_step throw, so text comes back only for accepted
  // answers.
  session::LoginStep s = session::parse_login_step(answer);
  // The setup token of a key step is optional, and the text keeps absent apart from empty: "-"
  // when there is none, "[]" when the answer carried an empty string.
  if (auto* k = std::get_if<session::LoginStep::Key>(&s.value))
    return "key " + k->options.dump() + " " + k->token + " " + (k->setup_token ? "[" + *k->setup_token + "]" : "-");
  if (auto* t = std::get_if<session::LoginStep::Totp>(&s.value)) return "totp " + t->token;
  // std::get throws if the step holds anything but Setup, so a further kind of step would fail
  // here instead of being printed as a setup.
  auto& u = std::get<session::LoginStep::Setup>(s.value);
  return "setup " + u.setup_token + " " + u.method + " " + (u.needs_password ? "pw" : "-");
}

// No server stands behind this connection, so a test can only set its state through calls such as
// adopt_session and set_prf.
std::shared_ptr<session::Connection> offline_connection() {
  return std::make_shared<session::Connection>(kor::enroll::DeviceState{}, nullptr, session::HttpClient(),
                                               session::HttpClient(), "https://korvale.test:1/v1");
}

}  // namespace

// Members that are missing or of the wrong type mostly fall back instead of failing: token 7 reads
// as empty, a missing or numeric method becomes "key", and needs_password "yes" counts as false. A
// history_salt is moved into the options as korPrf.salt, and the options object is created when
// the answer has none.
TEST(LoginStep, Table) {
  struct Case {
    const char* answer;
    const char* step;
  } cases[] = {
      {R"({"status":"key_required","options":{"rpId":"x"},"token":"t"})", R"(key {"rpId":"x"} t -)"},
      {R"({"status":"key_required","history_salt":"c2FsdA","token":"t"})", R"(key {"korPrf":{"salt":"c2FsdA"}} t -)"},
      {R"({"status":"key_required","options":{"a":1},"history_salt":"s","setup_token":""})",
       R"(key {"a":1,"korPrf":{"salt":"s"}}  [])"},
      {R"({"status":"key_required","options":[1],"token":7})", R"(key [1]  -)"},
      {R"({"status":"totp_required","token":"tt"})", "totp tt"},
      {R"({"status":"totp_required"})", "totp "},
      {R"({"status":"setup_required"})", "setup  key -"},
      {R"({"status":"setup_required","setup_token":"st","method":"totp","needs_password":true})", "setup st totp pw"},
      {R"({"status":"setup_required","method":5,"needs_password":"yes"})", "setup  key -"},
  };
  // The options are compared as dumped text, so the place where korPrf is added counts as well as
  // its value.
  for (const auto& c : cases) EXPECT_EQ(step_text(Json::parse(c.answer)), c.step) << c.answer;
  // The status must be one of the three known strings. In the last answer the options are an
  // array, which cannot take the korPrf member; the same array without a salt is accepted in the
  // table above.
  for (const char* bad : {R"({"status":"done"})", R"({"status":1})", R"({})", R"([])", "null",
                          R"({"status":"key_required","options":[1],"history_salt":"s"})"})
    EXPECT_EQ(error_of([&] { session::parse_login_step(Json::parse(bad)); }), "unexpected answer from the server")
        << bad;
}

// Nine of the keys are in the input. The other four are optional and come back as false, or as
// null for platform_allowed, while the unknown "extra" is dropped.
TEST(AuthState, ReadsAndWritesThirteenKeys) {
  Json full = Json::parse(R"({"username":"a","display_name":"A","has_password":true,"key_count":2,
    "registration_open":false,"rp_id":"r","allowed_authenticators":"fido2_any","password_min":12,"min_keys":1,
    "extra":"ignored"})");
  EXPECT_EQ(session::AuthState::from_json(full).to_json().dump(),
            R"({"username":"a","display_name":"A","has_password":true,"key_count":2,"registration_open":false,)"
            R"("rp_id":"r","allowed_authenticators":"fido2_any","password_min":12,"min_keys":1,"has_totp":false,)"
            R"("password_must_change":false,"platform_allowed":null,"passwordless":false})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold, and -1 is below zero:
  // both are integers, so the range is reported. 1.5 is no integer, so the type is. The last row
  // shows that a default replaces only an absent has_totp, not one of the wrong type.
  for (auto [key, value, message] :
       {std::tuple{"key_count", Json(-1), "integer out of range for `key_count`"},
        {"key_count", Json(4294967296ULL), "integer out of range for `key_count`"},
        {"min_keys", Json(1.5), "invalid type for `min_keys`: expected an unsigned integer"},
        {"has_totp", Json("yes"), "invalid type for `has_totp`: expected a boolean"}}) {
    Json v = full;
    v[key] = value;
    EXPECT_EQ(error_of([&] { session::AuthState::from_json(v); }), message) << key;
  }
  // Unlike has_totp, rp_id has no default, so leaving it out is an error.
  Json missing = full;
  missing.erase("rp_id");
  EXPECT_EQ(error_of([&] { session::AuthState::from_json(missing); }), "missing field `rp_id`");
}

// The steps share one connection and build on each other, so their order matters: the refusals
// need the session adopted first, and the sign-out needs the one adopted last.
TEST(Session, AdoptionReplacesTokenUserAndClearsTheKeySecret) {
  auto conn = offline_connection();
  Json answer = Json::parse(R"({"session_token":"tok","user":{"id":"1","username":"u","display_name":"U"}})");
  // Set before the adoption, so that the check for an empty prf() below has something to prove.
  conn->set_prf(session::KeyPrf{"cred", kor::SecretBytes(32, 7)});
  EXPECT_EQ(conn->adopt_session(answer).username, "u");
  EXPECT_EQ(conn->token(), "tok");
  EXPECT_FALSE(conn->prf());
  // Failed adoptions change nothing.
  EXPECT_EQ(error_of([&] { conn->adopt_session(Json::parse(R"({"user":{}})")); }), "no session");
  EXPECT_EQ(error_of([&] { conn->adopt_session(Json::parse(R"({"session_token":"x"})")); }),
            "invalid type: expected a user object");
  EXPECT_EQ(error_of([&] { conn->adopt_session(Json::parse(R"({"session_token":"x","user":{"id":"1"}})")); }),
            "missing field `username`");
  // Two of the refused answers carried the token "x". Still reading "tok" shows that a token is
  // stored only once the whole user has been read.
  EXPECT_EQ(conn->token(), "tok");
  EXPECT_EQ(conn->user()->id, "1");
  // Once the device is pinned to its user, an answer for another user is
  // refused and changes nothing.
  conn->pin_user("1");
  // This answer is complete and well formed, so the user id "2" is the only reason to refuse it.
  EXPECT_EQ(error_of([&] {
              conn->adopt_session(Json::parse(R"({"session_token":"t2","user":{"id":"2","username":"v","display_name":"V"}})"));
            }),
            "account_mismatch");
  EXPECT_EQ(conn->token(), "tok");
  EXPECT_EQ(conn->user()->id, "1");
  // The pinned user can still sign in again; this also leaves a live session for the sign-out
  // below.
  EXPECT_NO_THROW(conn->adopt_session(answer));
  // Sign-out without a reachable server still clears everything, and says
  // the server did not confirm it.
  conn->set_prf(session::KeyPrf{"cred", kor::SecretBytes(32, 7)});
  // A value returned by logout means that the server did not confirm the sign-out; an empty result
  // means there is nothing to report.
  EXPECT_TRUE(conn->logout().has_value());
  EXPECT_FALSE(conn->token());
  EXPECT_FALSE(conn->user());
  EXPECT_FALSE(conn->prf());
  // Without a session nothing is sent and nothing is left to confirm.
  EXPECT_FALSE(conn->logout().has_value());
  // Requests of a signed-in user need the token.
  EXPECT_EQ(error_of([&] { conn->my_keys(); }), "not signed in");
}

// read_prf changes the credential it is given: it takes out korPrf and korPrfEnabled and returns
// the decoded bytes, so "AQID" in base64 becomes 1, 2, 3.
TEST(Prf, ReadStripsBothMembers) {
  Json cred = Json::parse(R"({"id":"c","korPrf":"AQID","korPrfEnabled":true,"response":{}})");
  session::PrfResult r = session::read_prf(cred);
  ASSERT_TRUE(r.prf);
  EXPECT_EQ(kor::Bytes(r.prf->begin(), r.prf->end()), (kor::Bytes{1, 2, 3}));
  EXPECT_EQ(cred.dump(), R"({"id":"c","response":{}})");
  // Text that is not base64 gives no secret and no exception, and both members are still removed.
  Json bad = Json::parse(R"({"korPrf":"!!","korPrfEnabled":true})");
  EXPECT_FALSE(session::read_prf(bad).prf);
  EXPECT_EQ(bad.dump(), "{}");
  // Null options become an object, so the request always carries korPrf; members already present
  // are kept.
  EXPECT_EQ(session::request_prf(nullptr).dump(), R"({"korPrf":{}})");
  EXPECT_EQ(session::request_prf(Json{{"rp", 1}}).dump(), R"({"korPrf":{},"rp":1})");
}

TEST(AccountIds, KeyAndUserIdChecks) {
  // error_of gives an empty string when nothing was thrown. Key ids take ASCII letters, digits,
  // "-" and "_"; "é" fails because it lies outside ASCII.
  for (const char* ok : {"aZ09-_", "K"}) EXPECT_EQ(error_of([&] { session::check_key_id(ok); }), "") << ok;
  for (const char* bad : {"", "a/b", "a b", "é"})
    EXPECT_EQ(error_of([&] { session::check_key_id(bad); }), "invalid key id") << bad;
  // User ids take hex digits in either case and hyphens. The grouping is not checked: this value
  // does not have the shape of a UUID and still passes.
  for (const char* ok : {"0123-abcdef-ABCDEF"}) EXPECT_EQ(error_of([&] { session::check_user_id(ok); }), "") << ok;
  for (const char* bad : {"", "g", "G", "a_b", "a/b"})
    EXPECT_EQ(error_of([&] { session::check_user_id(bad); }), "invalid user id") << bad;
}
