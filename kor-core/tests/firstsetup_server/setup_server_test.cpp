// The first setup against the test organisation server over real TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "enroll/devicestate.hpp"
#include "enroll_endpoints.hpp"
#include "firstsetup/firstsetup.hpp"
#include "orgserver.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

const char* kCode = "abcd-efgh-2345";

struct SetupServer {
  orgserver::OrgServer api;
  orgserver::EnrollService service{api, orgserver::EnrollNetwork{{"198.18.0.2:51820"},
                                                                  orgserver::wg_key_pair().second,
                                                                  "198.19.0.1",
                                                                  [] { return std::string("198.19.0.2"); },
                                                                  [](auto&, auto&, auto&) {}}};
  std::unique_ptr<orgserver::OrgServer> setup;

  SetupServer() {
    setup = std::make_unique<orgserver::OrgServer>(
        orgserver::EnrollService::enrollment_server_options(api, "127.0.0.1", 0));
    service.install_setup(*setup, kCode);
    setup->start();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(setup->port()); }
};

std::string code_of(const Error& e) { return e.api_error() ? e.api_error()->code : "<" + e.full() + ">"; }

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return code_of(e);
  }
  return "<no failure>";
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(FirstSetup, ProofAcceptedThenOwnerCreatedWithAnEnrollmentLink) {
  SetupServer s;
  firstsetup::SetupHello hello = firstsetup::check("https://" + s.address() + "/", "ABCD EFGH 2345");
  EXPECT_EQ(hello.rp_id, s.api.name());
  EXPECT_EQ(hello.fingerprint, s.api.ca_fingerprint());
  EXPECT_EQ(hello.server_name, "Korvale Test");
  EXPECT_EQ(hello.version, "1.0.0");
  EXPECT_EQ(hello.password_min, 12u);
  EXPECT_EQ(hello.address.to_string(), s.address());

  firstsetup::PendingSetup pending{hello, firstsetup::secret_string("ABCD EFGH 2345")};
  firstsetup::Owner owner{"Ada Lovelace", " ada ", "ada@example.org", "a long password!", "en", "key_only"};
  std::string link = firstsetup::create_owner(pending, owner);
  EXPECT_EQ(s.service.owner().value_or(""), "ada");
  enroll::EnrollmentLink parsed = enroll::parse_link(link);
  EXPECT_EQ(parsed.u, "ada");
  EXPECT_EQ(parsed.r, s.api.name());
  EXPECT_EQ(parsed.ca, s.api.ca_fingerprint());

  // Once set up, the server says so, and the code passes through unchanged.
  EXPECT_EQ(failure([&] { firstsetup::check(s.address(), kCode); }), "already_set_up");
  EXPECT_EQ(failure([&] { firstsetup::create_owner(pending, owner); }), "already_set_up");
}

TEST(FirstSetup, ForgedOrMismatchedProofsAreRefused) {
  // What the server's answer hooks use is made before the server, so it
  // outlives any request still being answered when the test ends.
  std::string old_proof;
  orgserver::OrgServer other;
  SetupServer s;
  // Another code than the server's.
  EXPECT_EQ(failure([&] { firstsetup::check(s.address(), "abcd-efgh-2346"); }), "setup_code_mismatch");
  // A proof made for another nonce (replayed from an earlier hello).
  s.service.edit_hello = [&](orgserver::Json& a) { old_proof = a["proof"]; };
  firstsetup::check(s.address(), kCode);
  s.service.edit_hello = [&](orgserver::Json& a) { a["proof"] = old_proof; };
  EXPECT_EQ(failure([&] { firstsetup::check(s.address(), kCode); }), "setup_code_mismatch");
  // The right proof handed out with another authority.
  s.service.edit_hello = [&](orgserver::Json& a) { a["ca_pem"] = other.ca_pem(); };
  EXPECT_EQ(failure([&] { firstsetup::check(s.address(), kCode); }), "setup_code_mismatch");
  // Too cheap a derivation is not accepted at all.
  s.service.edit_hello = [&](orgserver::Json& a) { a["kdf"]["iterations"] = 199999; };
  EXPECT_EQ(failure([&] { firstsetup::check(s.address(), kCode); }),
            "<the server's setup proof is not supported (version \"1.0.0\")>");
}

TEST(FirstSetup, LocalRefusalsAndAnUnreachableServer) {
  EXPECT_EQ(failure([] { firstsetup::check("127.0.0.1:1", "abcd-efgh-234"); }), "invalid_code");
  EXPECT_EQ(failure([] { firstsetup::check("  https:// ", kCode); }), "invalid_address");
  EXPECT_EQ(failure([] { firstsetup::check("server:99999", kCode); }), "address_not_found");
  std::string where = "127.0.0.1:" + std::to_string(closed_port());
  try {
    firstsetup::check(where, kCode);
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(e.api_error()) << e.full();
    EXPECT_EQ(e.api_error()->code, "console_unreachable");
    std::string reason = e.api_error()->reason.value_or("");
    EXPECT_EQ(reason.rfind(where + ": ", 0), 0u) << reason;
    // The cause follows the address, not the request's context.
    EXPECT_EQ(reason.find("sending the request"), std::string::npos) << reason;
    EXPECT_GT(reason.size(), where.size() + 2) << reason;
  }
}

// The proof does not cover the hello's rules, so a relay may lower them on
// the way to the client; the server holds the owner to its own.
TEST(FirstSetup, TheServerHoldsTheOwnerToItsOwnRules) {
  struct Case {
    const char* password;
    const char* level;
    const char* code;
  } cases[] = {
      {"short pass!", "", "password_too_short"},
      {"a long password!", "anything goes", "invalid_auth_level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SetupServer s;
    firstsetup::SetupHello hello = firstsetup::check(s.address(), kCode);
    hello.password_min = 4;
    hello.auth_levels = {"anything goes"};
    firstsetup::PendingSetup pending{hello, firstsetup::secret_string(kCode)};
    firstsetup::Owner owner{"Ada", "ada", "ada@example.org", c.password, "en", c.level};
    EXPECT_EQ(failure([&] { firstsetup::create_owner(pending, owner); }), c.code);
    EXPECT_FALSE(s.service.owner());
  }
}

TEST(FirstSetup, TheOwnerStepPinsTheProvenAuthority) {
  SetupServer s;
  firstsetup::SetupHello hello = firstsetup::check(s.address(), kCode);
  orgserver::OrgServer other;
  hello.fingerprint = other.ca_fingerprint();
  firstsetup::PendingSetup pending{hello, firstsetup::secret_string(kCode)};
  try {
    firstsetup::create_owner(pending, firstsetup::Owner{"A", "a", "a@b", "pw", "en", ""});
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.full().find("the server CA does not match the enrollment link"), std::string::npos) << e.full();
    EXPECT_EQ(e.full().find("sending the request"), std::string::npos) << e.full();
  }
  EXPECT_FALSE(s.service.owner());
}
