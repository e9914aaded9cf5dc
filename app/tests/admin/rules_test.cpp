// The console's rules that need no server: paths, headers, the local
// endpoints, the web view check, the WebAuthn relay and the request bound.
#include <gtest/gtest.h>

#include "../dispatch/harness.hpp"
#include "admin/message.hpp"
#include "admin/path.hpp"
#include "admin/router.hpp"
#include "admin/window.hpp"
#include "kor_test/error_of.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::admin;

namespace {

// The parser throws on a body that is not JSON, which fails the test.
nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body); }

std::optional<std::string> header_of(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace

TEST(AdminPaths, PathAndQueryOfSchemeAddresses) {
  struct Case {
    const char* uri;
    const char* forwarded;
    const char* local;
  } cases[] = {
      {"koradmin://localhost/", "/", "/"},
      {"koradmin://localhost", "/", "/"},
      {"koradmin://localhost/users?page=2", "/users?page=2", "/users"},
      {"koradmin://localhost?x=1", "/?x=1", "/"},
      {"koradmin://localhost/a/b#frag", "/a/b", "/a/b"},
      {"koradmin://localhost/__kor/close", "/__kor/close", "/__kor/close"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_and_query(c.uri), c.forwarded) << c.uri;
    EXPECT_EQ(local_path(c.uri), c.local) << c.uri;
  }
}

// The rules bind the path alone. Behind the question mark dots and encoded slashes are allowed, as
// in "/x?next=/../v1/me" and "/?q=%2F".
TEST(AdminPaths, ForwardedPathsStayUnderTheAdminPages) {
  const char* allowed[] = {"/", "/users", "/users/", "/users?page=2", "/a/b.c/d", "/x?next=/../v1/me",
                           "/file%20name", "/?q=%2F"};
  for (const char* p : allowed) EXPECT_NO_THROW(check_forwarded_path(p)) << p;
  // Encoded dots, slashes and backslashes are refused in either letter case, because a server that
  // decodes them after the check would see a different path. A raw space is refused although "%20"
  // passes, and so are control and non-ASCII bytes.
  const char* refused[] = {"",         "users",     "//host",    "//",          "/../v1/me", "/a/../../v1",
                           "/./x",     "/a/.",      "/%2e%2e/",  "/%2E%2e/v1",  "/%2F/",     "/a%2fb",
                           "/\\",      "/a\\..\\b", "/%5c",      "/a//b",       "/a b",      "/a\x7f",
                           "/caf\xc3\xa9"};
  for (const char* p : refused) EXPECT_EQ(test::error_of([&] { check_forwarded_path(p); }), "invalid path") << p;
}

// copy_request_header finds a name in whatever case the page wrote it and returns it as it was
// asked for: X-KORVALE comes back as x-korvale. A header with an unacceptable value is treated
// like a missing one.
TEST(AdminHeaders, ValuesAndNames) {
  Request req;
  req.headers = {{"Content-Type", "application/json"}, {"X-KORVALE", "1"}, {"accept", "caf\xc3\xa9"},
                 {"Cookie", "a=b"}};
  EXPECT_EQ(copy_request_header(req, "content-type"), (Header{"content-type", "application/json"}));
  EXPECT_EQ(copy_request_header(req, "x-korvale"), (Header{"x-korvale", "1"}));
  EXPECT_FALSE(copy_request_header(req, "accept"));  // a byte above 0x7E
  EXPECT_FALSE(copy_request_header(req, "authorization"));
  EXPECT_TRUE(header_pair("x", "tab\tand ~ visible"));
  // A line feed would end the header and let the rest of the value pass as another one; a tab does
  // no such thing and is allowed.
  EXPECT_FALSE(header_pair("x", "line\nbreak"));
  for (const char* n : {"content-type", "cache-control", "content-security-policy", "x-content-type-options",
                        "x-frame-options", "referrer-policy", "content-disposition"})
    EXPECT_TRUE(passes_response_header(n)) << n;
  // The response list is matched exactly, so the caller has to pass lower-case names:
  // "Content-Type" is refused although "content-type" passes.
  for (const char* n : {"set-cookie", "location", "Content-Type", "access-control-allow-origin", "link"})
    EXPECT_FALSE(passes_response_header(n)) << n;
}

// The steps share one harness and depend on their order: the window has to outlive the wrong
// requests, and the POST to /__kor/close comes last because it removes the window.
TEST(AdminRouter, LocalEndpointsAndMissingConnection) {
  test::Harness h;
  lib::WindowSpec admin_window;
  admin_window.label = "admin";
  h.shell.open_window(admin_window);
  auto route_of = [&](const char* method, const char* path) {
    Request req;
    req.method = method;
    req.uri = std::string("koradmin://localhost") + path;
    return route(h.app, req);
  };
  // A GET of a local path is not found and leaves the window open.
  Response r = route_of("GET", "/__kor/close");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(header_of(r, "cache-control"), "no-store");
  EXPECT_TRUE(h.shell.has_window("admin"));
  // An unknown name under /__kor/ is answered here and not forwarded: without a connection,
  // forwarding would have given 503, as it does for /users below.
  EXPECT_EQ(route_of("POST", "/__kor/other").status, 404);

  r = route_of("POST", "/__kor/activity");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(header_of(r, "content-type"), "text/plain");
  bool announced = false;
  // Other events may be pending too, so the loop looks for one with this name and a null payload.
  for (const auto& e : h.shell.take_events()) announced |= e.name == "admin-activity" && e.payload.is_null();
  EXPECT_TRUE(announced);

  // Without a connection nothing is forwarded or relayed.
  for (auto [method, path] : {std::pair{"GET", "/users"}, {"POST", "/__kor/webauthn/get"}}) {
    r = route_of(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, R"({"error":"not_connected"})");
  }

  EXPECT_EQ(route_of("POST", "/__kor/close").status, 204);
  EXPECT_FALSE(h.shell.has_window("admin"));
}

// The label "main" is not that of the console's window. The test counts on the refusal being
// delivered before on_scheme_request returns, so it neither waits nor locks.
TEST(AdminRouter, OtherWebViewsAreRefusedWithoutHeaders) {
  test::Harness h;
  std::vector<Response> got;
  on_scheme_request(h.app, "main", Request{"GET", "koradmin://localhost/", {}, {}},
                    [&](Response r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 403);
  EXPECT_TRUE(got[0].headers.empty());
  EXPECT_TRUE(got[0].body.empty());
}

namespace {

// A security key that answers with the PRF members a real key adds.
struct RecordingKey final : Authenticator {
  // Holds what the key was last asked for, so that a test can see which members the relay set or
  // removed before the call.
  nlohmann::json last_options;
  bool cancel = false;
  int calls = 0;
  // Creation and assertion each add a PRF member of their own, and the relay has to take out both.
  nlohmann::json make_credential(const nlohmann::json& o) override { return answer(o, "korPrfEnabled", true); }
  nlohmann::json get_assertion(const nlohmann::json& o) override { return answer(o, "korPrf", "c2VjcmV0"); }
  nlohmann::json answer(const nlohmann::json& o, const char* member, nlohmann::json value) {
    // Counted before the possible throw, so a cancelled ceremony also counts as one call.
    ++calls;
    last_options = o;
    if (cancel) throw Error::key(KeyError{"key_cancelled", "cancelled by the user"});
    return {{"id", "cred"}, {"response", {{"x", 1}}}, {"clientExtensionResults", nlohmann::json::object()},
            {member, value}};
  }
};

}  // namespace

// For an assertion, an rpId that is missing or not a string passes and the organisation's own is
// put in its place, while a different string is refused. Creation is stricter: a missing rp.id is
// refused as well.
TEST(AdminRelay, RelyingPartyBodyAndKeyOutcomes) {
  const std::string rp = "korvale.test";
  struct Case {
    const char* body;
    bool create;
    int status;
    const char* error;  // nullptr: success
    bool reaches_key;
  } cases[] = {
      {"not json", false, 400, "bad_request", false},
      {R"({"rpId":"korvale.test","a":1,"a":2})", false, 400, "bad_request", false},  // duplicate key
      {R"({"challenge":"x"})", false, 200, nullptr, true},                          // no rpId: passes
      {R"({"rpId":42})", false, 200, nullptr, true},
      {R"({"rpId":"korvale.test"})", false, 200, nullptr, true},
      {R"({"rpId":"evil.test"})", false, 400, "wrong_rp_id", false},
      {R"({"rp":{"name":"x"}})", true, 400, "wrong_rp_id", false},  // rp.id missing
      {R"({"rp":{"id":"evil.test"}})", true, 400, "wrong_rp_id", false},
      {R"({"rp":{"id":"korvale.test"}})", true, 200, nullptr, true},
  };
  for (const auto& c : cases) {
    // A new key for each case, so calls is 0 or 1 and last_options holds nothing from the case
    // before.
    RecordingKey key;
    Response r = webauthn_relay_with(key, rp, c.body, c.create);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(key.calls, c.reaches_key ? 1 : 0) << c.body;
    // the key is always asked for the organisation's relying party
    if (c.reaches_key && !c.create) { EXPECT_EQ(key.last_options["rpId"], rp) << c.body; }
    if (c.error) {
      EXPECT_EQ(body_of(r)["error"], c.error) << c.body;
    }
  }
}

// Covers both directions: the page's korPrf is removed before the key is asked, and the PRF
// members that RecordingKey adds regardless are removed from its answer.
TEST(AdminRelay, ThePrfOutputNeverReachesThePage) {
  RecordingKey key;
  Response r = webauthn_relay_with(
      key, "korvale.test", R"({"rpId":"korvale.test","korPrf":{"salt":"AAAA"},"challenge":"c"})", false);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(key.last_options.contains("korPrf"));  // not even asked of the key
  auto cred = body_of(r);
  // Shows that the rest of the credential still gets through.
  EXPECT_EQ(cred["id"], "cred");
  EXPECT_FALSE(cred.contains("korPrf"));
  r = webauthn_relay_with(key, "korvale.test", R"({"rp":{"id":"korvale.test"},"korPrf":{}})", true);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(body_of(r).contains("korPrfEnabled"));
}

// The body has no rpId, which the relay accepts when a relying party is on record, so this refusal
// comes from the record and not from the body.
TEST(AdminRelay, NoRelyingPartyOnRecordIsSaidBeforeTheKeyIsAsked) {
  RecordingKey key;
  Response r = webauthn_relay_with(key, "", R"({"challenge":"c"})", false);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "no_security_key");
  EXPECT_EQ(key.calls, 0);
}

// The body names no relying party, so it passes that check and reaches the key, which then throws.
TEST(AdminRelay, ACancelledCeremonyAnswersItsCode) {
  RecordingKey key;
  key.cancel = true;
  Response r = webauthn_relay_with(key, "korvale.test", R"({})", false);
  EXPECT_EQ(r.status, 400);
  // The KeyError's code becomes the error, but its text "cancelled by the user" is not passed on
  // to the page.
  EXPECT_EQ(r.body, R"({"error":"key_cancelled","detail":""})");
}
