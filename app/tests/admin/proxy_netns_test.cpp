// The console's forwarding through the real tunnel to the test organisation
// server: an enrolled, connected and signed-in administrator's device, the
// router's table of cases, the token kept from the pages, and the bound on
// request threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../device/org.hpp"
#include "../dispatch/harness.hpp"
#include "admin/router.hpp"
#include "admin/window.hpp"
#include "session/connection.hpp"

using namespace kor;
using namespace kor::admin;

namespace {

// One organisation server and one connected client serve all the tests here. SetUpTestSuite builds
// them in a fixed order: server, client, enrolment, approval, connection, session. Because the
// tests share this live state, a test that changes the connection's token has to put it back.
class AdminProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root nothing is built: the pointers stay null, SetUp skips each test, and the
    // deletes in TearDownTestSuite do nothing.
    if (!testnet::have_root()) return;
    org_ = new test::Org();
    root_ = test::fresh_dir("admin-proxy");
    client_ = new test::Client(root_);
    client_->ok("enroll", {{"link", org_->service.mint_link("root")}, {"deviceName", "console"}});
    auto enrolled = org_->service.enrolled();
    // The server is new, so exactly one device is expected; it is approved by its verification
    // code before it connects.
    ASSERT_EQ(enrolled.size(), 1u);
    ASSERT_TRUE(org_->service.approve(*enrolled[0].verification_code));
    client_->ok("connect");
    auto conn = client_->core.connection.get();
    ASSERT_TRUE(conn);
    const std::string user = org_->api.add_user("root", "Root", "a long password!", true);
    // The session is opened on the server's side for this device's id, and its token is handed to
    // the connection. token_ keeps a copy, which the tests compare with and restore.
    token_ = org_->api.open_session(user, conn->device().device_id);
    conn->set_token(token_);
  }
  static void TearDownTestSuite() {
    // Request threads work on the client's app, so they get time to finish before it is deleted.
    wait_for_requests(std::chrono::seconds(30));
    delete client_;
    delete org_;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void SetUp() override {
    if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
    // If the suite's set-up stopped midway, this ends the test before its body uses a null client
    // or connection.
    ASSERT_TRUE(client_ && client_->core.connection.get());
  }

  // Calls route directly and has the answer on return, without going through on_scheme_request.
  static Response send(const std::string& method, const std::string& path, std::string body = {},
                       std::vector<Header> headers = {}) {
    return route(client_->app, Request{method, "koradmin://localhost" + path, std::move(headers), std::move(body)});
  }

  static test::Org* org_;
  static test::Client* client_;
  static std::filesystem::path root_;
  static std::string token_;
};

test::Org* AdminProxy::org_ = nullptr;
test::Client* AdminProxy::client_ = nullptr;
std::filesystem::path AdminProxy::root_;
std::string AdminProxy::token_;

// Names are compared exactly, so the tests ask for them in lower case. nullopt lets a test state
// that a header is absent.
std::optional<std::string> header_of(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace

TEST_F(AdminProxy, PagesAndResourcesArriveWithTheirHeaders) {
  Response page = send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(">Administration</h1>"), std::string::npos);
  EXPECT_EQ(header_of(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(header_of(page, "content-security-policy"));
  EXPECT_EQ(header_of(page, "x-content-type-options"), "nosniff");
  EXPECT_EQ(send("GET", "/app.js").status, 200);
  EXPECT_EQ(send("GET", "/texts.js").status, 200);
  EXPECT_EQ(header_of(send("GET", "/style.css"), "content-type"), "text/css");
  auto overview = nlohmann::json::parse(send("GET", "/api/overview").body);
  // The one user is the administrator added in SetUpTestSuite.
  EXPECT_EQ(overview["users"], 1);
}

// The test server's echo path answers with the method, target, headers and body it received, so
// the answer shows what the router really forwarded.
TEST_F(AdminProxy, TheRequestIsForwardedUnderTheAdminPath) {
  Response r = send("POST", "/echo/users?page=2", "{\"a\":1}",
                    {{"Content-Type", "application/json"}, {"X-Korvale", "1"}, {"Accept", "application/json"},
                     {"Cookie", "stolen=1"}, {"X-Other", "x"}, {"Authorization", "KorSession forged"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = nlohmann::json::parse(r.body);
  EXPECT_EQ(seen["method"], "POST");
  // The admin prefix goes before the path, and the query is kept as it was.
  EXPECT_EQ(seen["target"], "/v1/admin/echo/users?page=2");
  EXPECT_EQ(seen["body"], "{\"a\":1}");
  // Three of the six headers get through. Cookie, X-Other and the page's own Authorization are
  // dropped.
  EXPECT_EQ(seen["headers"],
            (nlohmann::json{{"Content-Type", "application/json"}, {"X-Korvale", "1"}, {"Accept", "application/json"}}));
  // The server saw the device's own session, not the page's.
  auto requests = org_->api.seen();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().authorization, std::string("KorSession ") + token_);

  // Only the listed answer headers come back, and only with clean values.
  EXPECT_FALSE(header_of(r, "set-cookie"));
  EXPECT_FALSE(header_of(r, "location"));
  EXPECT_FALSE(header_of(r, "content-disposition"));  // a byte above 0x7E
  EXPECT_EQ(header_of(r, "x-frame-options"), "DENY");
  EXPECT_EQ(header_of(r, "referrer-policy"), "no-referrer");
  EXPECT_EQ(header_of(r, "content-type"), "application/json");
  EXPECT_FALSE(header_of(r, "cache-control"));  // nothing added to forwarded answers
  // The token is in nothing handed to the page.
  for (const auto& [n, v] : r.headers) EXPECT_EQ(v.find(token_), std::string::npos) << n;
  EXPECT_EQ(r.body.find(token_), std::string::npos);

  // The server's status is kept, refusals included.
  EXPECT_EQ(send("GET", "/echo?status=418").status, 418);
  EXPECT_EQ(send("DELETE", "/echo/x").status, 200);
  EXPECT_EQ(send("GET", "/missing").status, 404);
}

TEST_F(AdminProxy, PathsThatWouldLeaveTheAdminPagesAreRefused) {
  // The count is taken before the loop so that the last check can show that the refusals were made
  // on this side of the tunnel. The paths contain dot segments, encoded dots or slashes,
  // backslashes and empty segments.
  const size_t before = org_->api.seen().size();
  for (const char* path : {"/../v1/me", "/%2e%2e/session", "/%2F/session", "/\\..\\session", "//host/x", "/a//b",
                           "/./echo"}) {
    Response r = send("GET", path);
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, R"({"error":"unreachable","detail":"invalid path"})") << path;
  }
  EXPECT_EQ(org_->api.seen().size(), before);  // nothing reached the server
}

TEST_F(AdminProxy, WithoutASessionTheServerIsNotAsked) {
  auto conn = client_->core.connection.get();
  // Clearing the token signs the shared connection out for one request. It is set again straight
  // after, since other tests need it.
  conn->set_token(std::nullopt);
  Response r = send("GET", "/");
  conn->set_token(token_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"unreachable","detail":"not signed in"})");
  EXPECT_EQ(header_of(r, "cache-control"), "no-store");
}

TEST_F(AdminProxy, ConcurrentRequestsBeyondTheBoundAreTurnedAway) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Response> got;
  // Four requests more than the bound. The slow ones have to be still running when the last one is
  // submitted; otherwise a place would come free and fewer than four would be refused.
  const int n = kMaxRequestsInFlight + 4;
  for (int i = 0; i < n; ++i)
    on_scheme_request(client_->app, "admin", Request{"GET", "koradmin://localhost/slow", {}, {}}, [&](Response r) {
      // Answers may come from several request threads, so `got` is changed only under m, which the
      // wait below also holds while it looks at the size.
      std::lock_guard l(m);
      got.push_back(std::move(r));
      cv.notify_all();
    });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return got.size() == size_t(n); }));
  }
  // An answer can arrive before its thread has ended. After this wait `got` is read without the
  // lock.
  ASSERT_TRUE(wait_for_requests(std::chrono::seconds(30)));
  // Answers arrive in no fixed order, so the two kinds are counted instead of being matched to
  // their requests.
  int busy = 0, done = 0;
  for (const auto& r : got) {
    if (r.status == 503 && r.body == R"({"error":"busy"})") ++busy;
    if (r.status == 200 && r.body == "done") ++done;
  }
  EXPECT_EQ(busy, n - kMaxRequestsInFlight);
  EXPECT_EQ(done, kMaxRequestsInFlight);
}
