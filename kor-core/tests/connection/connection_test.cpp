// Connection::open and the request helpers, with a stand-in for the tunnel
// that hands out the loopback address of the test organisation server (the
// real tunnel is exercised by the end-to-end test).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "enroll/devicestate.hpp"
#include "kor_test/temp_tree.hpp"
#include "orgserver.hpp"
#include "pki.hpp"
#include "session/connection.hpp"
#include "tpm/sealed.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
namespace pki = kor::testpki;
using kor::Error;
using kor::enroll::DeviceState;
using kor::enroll::KeyStorage;
using kor::orgserver::OrgServer;
using kor::session::Connection;
using kor::session::TunnelLink;
using kor::session::TunnelRequest;

namespace {

using kor::test::TempTree;

// What the stand-in saw, and whether it was stopped.
struct LinkLog {
  // The starter raises this before it builds a link, so 0 after a failed open shows that the
  // profile was refused before a tunnel was asked for.
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  TunnelRequest last;
};

// Keeps a reference to the log and writes to it when destroyed, so a LinkLog must outlive each
// link made with it. The tests declare the log before they open a connection for that reason.
class LoopbackLink final : public TunnelLink {
 public:
  LoopbackLink(LinkLog& log, bool answers, std::uint16_t port) : log_(log), answers_(answers), port_(port) {}
  // Destruction is what counts as stopping: stopped == 1 after a failed open shows that the link
  // was released and not leaked.
  ~LoopbackLink() override { ++log_.stopped; }
  // Ignores the timeout and answers at once, so the case of a silent server costs no waiting time.
  bool wait_connected(std::uint64_t) override { return answers_; }
  std::vector<std::pair<std::uint16_t, kor::net::SocketAddress>> tcp() const override {
    // Maps the service port 443 to the port the test server really listens on. That is why base()
    // is expected to carry server.port() and not 443.
    return {{443, {"127.0.0.1", port_}}};
  }
  std::vector<std::pair<std::uint16_t, kor::net::SocketAddress>> udp() const override {
    return {{3478, {"127.0.0.1", 40000}}};
  }

 private:
  LinkLog& log_;
  bool answers_;
  std::uint16_t port_;
};

// The lambda holds the log by reference but its own copies of answers and port, so only the log
// has to stay alive while the starter is in use.
kor::session::TunnelStarter starter(LinkLog& log, bool answers, std::uint16_t port) {
  return [&log, answers, port](const TunnelRequest& r) -> std::unique_ptr<TunnelLink> {
    ++log.started;
    // Copied field by field: a field added to TunnelRequest stays unrecorded in the log until it
    // gets a line here.
    log.last.endpoints = r.endpoints;
    log.last.private_key = r.private_key;
    log.last.preshared_key = r.preshared_key;
    log.last.tcp_ports = r.tcp_ports;
    log.last.udp_ports = r.udp_ports;
    log.last.address = r.address;
    return std::make_unique<LoopbackLink>(log, answers, port);
  };
}

// An enrolled profile: device.json, wireguard.secret and a software key
// sealed in device.key.
void enroll(OrgServer& server, const fs::path& profile, KeyStorage storage = KeyStorage{KeyStorage::File{}}) {
  // The same key pair goes into the certificate (its public point) and into device.key (its PEM);
  // the two must match for the device to prove itself with that certificate.
  kor::ossl::Pkey key = pki::make_p256();
  DeviceState d;
  d.server_name = "Test Org";
  d.rp_id = server.name();
  d.user = "alice";
  d.device_id = "dev-1";
  d.device_name = "Test Mac";
  d.address = *kor::net::Ipv4Addr::parse("198.19.0.2");
  d.gateway = *kor::net::Ipv4Addr::parse("198.19.0.1");
  // The .invalid name can never resolve. Both entries come back in this order in the "does not
  // answer" message that the Failures test compares.
  d.endpoints = {"unresolvable.invalid:51820", "198.18.0.2:51820"};
  d.server_key = "c2VydmVy";
  d.ca_pem = server.ca_pem();
  d.cert_pem = server.issue_device_certificate(pki::public_point(key.get()), "dev-1");
  // The storage kind only changes device.json. A software key is still written to device.key
  // below, so a refusal of another kind comes from the kind itself and not from a missing file.
  d.key_storage = std::move(storage);
  d.key_protection = "software";
  d.status = "active";
  d.save(profile);
  kor::enroll::WgSecrets s;
  s.private_key = "cHJpdmF0ZQ==";
  s.psk = "cHNr";
  kor::enroll::save_wg_secrets(s, profile);
  std::string pem = pki::key_pem(key.get());
  kor::devicekey::write_sealed(profile / "device.key", kor::to_bytes(pem));
}

// Returns the full error text, or "" when open succeeds, so comparing with an expected message
// also fails on an unexpected success. Exceptions other than Error pass through and fail the test.
std::string open_error(const fs::path& profile, const kor::session::TunnelStarter& start) {
  try {
    Connection::open(profile, start);
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

}  // namespace

// The counters pin down the order inside open: device state and WireGuard secrets are read before
// the tunnel starts (started == 0), while the device key is loaded after it, so each key failure
// must also stop the link (stopped == 1).
TEST(ConnectionOpen, Failures) {
  OrgServer server;
  server.start();
  {
    TempTree dir;
    LinkLog log;
    EXPECT_EQ(open_error(dir.path, starter(log, true, server.port())), "this device is not enrolled");
    EXPECT_EQ(log.started, 0);
  }
  {
    TempTree dir;
    enroll(server, dir.path);
    // Replaces the sealed secrets that enroll wrote with plain text. The check looks only for the
    // file name in the error and leaves the remaining wording open.
    std::ofstream(dir.path / "wireguard.secret", std::ios::binary | std::ios::trunc) << "KVS1 not sealed";
    LinkLog log;
    EXPECT_NE(open_error(dir.path, starter(log, true, server.port())).find("wireguard.secret"), std::string::npos);
    EXPECT_EQ(log.started, 0);
  }
  {
    TempTree dir;
    enroll(server, dir.path);
    LinkLog log;
    EXPECT_EQ(open_error(dir.path, starter(log, false, server.port())),
              "the server does not answer on unresolvable.invalid:51820, 198.18.0.2:51820");
    EXPECT_EQ(log.started, 1);
    EXPECT_EQ(log.stopped, 1);
  }
  const std::pair<KeyStorage, std::string> kinds[] = {
      {KeyStorage{KeyStorage::Ncrypt{KeyStorage::NcryptProvider::Tpm, "k"}},
       "this agent's key is stored in a Windows key storage provider"},
      {KeyStorage{KeyStorage::AndroidKeystore{"a", false}}, "this device key is in an Android keystore"},
  };
  for (const auto& [storage, text] : kinds) {
    TempTree dir;
    enroll(server, dir.path, storage);
    LinkLog log;
    EXPECT_EQ(open_error(dir.path, starter(log, true, server.port())), text);
    EXPECT_EQ(log.stopped, 1);
  }
  {
    TempTree dir;
    enroll(server, dir.path);
    // This file is sealed properly and only its content is wrong, so unsealing succeeds and the
    // failure comes from the PEM parser.
    kor::devicekey::write_sealed(dir.path / "device.key", kor::to_bytes("no key here"));
    LinkLog log;
    EXPECT_EQ(open_error(dir.path, starter(log, true, server.port())),
              "reading " + (dir.path / "device.key").string() + ": no PRIVATE KEY in PEM");
    EXPECT_EQ(log.stopped, 1);
  }
  {
    TempTree dir;
    enroll(server, dir.path, KeyStorage{KeyStorage::SecureEnclave{}});
    fs::remove(dir.path / "device.key");
    LinkLog log;
    // rfind with position 0 can match only at the start, so 0 means "begins with this prefix". The
    // text after the colon is the reason for the failed read and is not compared.
    EXPECT_EQ(open_error(dir.path, starter(log, true, server.port())).rfind(
                  "reading " + (dir.path / "device.key").string() + ": ", 0),
              0u);
    EXPECT_EQ(log.stopped, 1);
  }
}

TEST(Connection, RequestHelpers) {
  OrgServer server;
  using httplib::Request;
  using httplib::Response;
  // Echoes what arrived, so the assertions below can check the content type and the exact body the
  // client sent.
  server.http().Post("/v1/echo", [](const Request& req, Response& res) {
    OrgServer::reply(res, 200, {{"type", req.get_header_value("Content-Type")}, {"body", req.body}});
  });
  server.http().Put("/v1/blob", [](const Request& req, Response& res) {
    OrgServer::reply(res, 200, {{"type", req.get_header_value("Content-Type")}, {"size", req.body.size()}});
  });
  server.http().Put("/v1/ok", [](const Request&, Response& res) { res.status = 204; });
  server.http().Delete("/v1/ok", [](const Request&, Response& res) { res.status = 204; });
  // The explicit length 3 matters: the data starts with a zero byte, and a string built from the
  // bare literal would be empty.
  server.http().Get("/v1/file", [](const Request&, Response& res) { res.set_content(std::string("\0\1\2", 3), "x"); });
  server.http().Get("/v1/forbidden", [](const Request&, Response& res) {
    OrgServer::refuse(res, 403, "forbidden", "file", "not yours");
  });
  server.start();
  TempTree dir;
  enroll(server, dir.path);
  LinkLog log;
  std::shared_ptr<Connection> c = Connection::open(dir.path, starter(log, true, server.port()));
  EXPECT_EQ(log.last.tcp_ports, std::vector<std::uint16_t>{443});
  EXPECT_EQ(log.last.udp_ports, std::vector<std::uint16_t>{3478});
  EXPECT_EQ(log.last.private_key, "cHJpdmF0ZQ==");
  EXPECT_EQ(log.last.preshared_key, "cHNr");
  EXPECT_EQ(c->base(), "https://korvale.test:" + std::to_string(server.port()) + "/v1");
  EXPECT_EQ(c->device().device_id, "dev-1");

  // Without a token nothing is sent.
  size_t before = server.seen().size();
  try {
    c->get("/session");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "not signed in");
  }
  EXPECT_THROW(c->delete_("/ok"), Error);
  EXPECT_EQ(server.seen().size(), before);

  // Requests without the session header still work through the client.
  auto answer = kor::session::read_answer(c->client().send(c->request("GET", "/session")));
  EXPECT_EQ(answer["device"]["id"], "dev-1");
  EXPECT_FALSE(server.seen().back().authorization);

  c->set_token("tok-1");
  EXPECT_EQ(c->get("/session")["device"]["status"], "active");
  EXPECT_EQ(server.seen().back().authorization, "KorSession tok-1");
  EXPECT_EQ(server.seen().back().device_id, "dev-1");
  auto echo = c->post("/echo", {{"a", 1}});
  EXPECT_EQ(echo["type"], "application/json");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  auto blob = c->put_bytes("/blob", std::string(100000, 'x'));
  EXPECT_EQ(blob["type"], "application/octet-stream");
  EXPECT_EQ(blob["size"], 100000);
  EXPECT_NO_THROW(c->put_ok("/ok", {{"b", 2}}));
  EXPECT_NO_THROW(c->delete_("/ok"));
  EXPECT_EQ(c->get_bytes("/file"), (kor::Bytes{0, 1, 2}));
  // A 404 is an ordinary answer for get_bytes and gives nullopt, whereas post_ok on the same path
  // throws an API error with status 404. Other refusals, such as the 403 below, throw from
  // get_bytes too.
  EXPECT_EQ(c->get_bytes("/missing"), std::nullopt);
  try {
    c->get_bytes("/forbidden");
    FAIL();
  } catch (const Error& e) {
    ASSERT_NE(e.api_error(), nullptr);
    EXPECT_EQ(e.api_error()->code, "forbidden");
    EXPECT_EQ(e.api_error()->field, "file");
  }
  try {
    c->post_ok("/missing", {});
    FAIL();
  } catch (const Error& e) {
    ASSERT_NE(e.api_error(), nullptr);
    EXPECT_EQ(e.api_error()->status, 404);
  }
  // Clearing the token brings back the signed-out state, so the call that worked above throws
  // again.
  c->set_token(std::nullopt);
  EXPECT_THROW(c->get("/session"), Error);

  c->set_user(kor::session::SessionUser{"u1", "alice", "Alice"});
  EXPECT_EQ(c->user()->username, "alice");
  c->set_prf(kor::session::KeyPrf{"cred", kor::SecretBytes{1, 2, 3}});
  EXPECT_EQ(c->prf()->credential_id, "cred");

  EXPECT_EQ(log.stopped, 0);
  // This is the only owner, so the reset destroys the connection and its link: stopped goes from 0
  // to 1. A reference kept elsewhere would leave the tunnel running and fail here.
  c.reset();
  EXPECT_EQ(log.stopped, 1);
}

TEST(SessionUser, FromJson) {
  // The unknown key "x" is ignored, but a missing display_name or a null document throws instead
  // of giving a half-filled user.
  auto u = kor::session::SessionUser::from_json({{"id", "1"}, {"username", "a"}, {"display_name", "A"}, {"x", 1}});
  EXPECT_EQ(u, (kor::session::SessionUser{"1", "a", "A"}));
  EXPECT_THROW(kor::session::SessionUser::from_json({{"id", "1"}, {"username", "a"}}), Error);
  EXPECT_THROW(kor::session::SessionUser::from_json(nullptr), Error);
}
