// End to end: Connection::open brings up the real tunnel to wireguard-go in a
// network namespace, and the API client reaches the test organisation server
// on the tunnel's gateway address with the device certificate, signed by a
// Secure Enclave key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "enroll/devicestate.hpp"
#include "netns.hpp"
#include "pki.hpp"
#include "session/connection.hpp"
#include "kor_tunnel_link.hpp"
#include "tpm/devicekey.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
namespace pki = kor::testpki;
using kor::enroll::DeviceState;
using kor::enroll::KeyStorage;
using kor::session::Connection;
using kor::testnet::TestNet;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.flush()) << p;
}

struct Enrolled {
  fs::path profile;
  std::string device_id = "dev-e2e";
};

// An enrolled profile for the harness's server, with a Secure Enclave device
// key certified by `ca`.
Enrolled enroll(TestNet& net, const pki::Authority& ca) {
  Enrolled e;
  e.profile = fs::path(net.dir()) / "profile";
  fs::create_directories(e.profile);
  auto keys = kor::testnet::generate_keypair();
  std::string psk = kor::testnet::generate_psk();
  std::string address = net.next_client_address();
  net.add_peer(keys.public_key, psk, address);

  auto key = kor::devicekey::SecureEnclaveKey::create(kor::devicekey::SeKeyKind::Signing);
  write_file(e.profile / "device.key", kor::to_string(key->blob()));
  pki::CertSpec spec;
  spec.common_name = e.device_id;
  spec.usage = pki::Usage::ClientAuth;
  auto cert = pki::issue_for_point(spec, key->public_key(), ca.cert.get(), ca.key.get());

  DeviceState d;
  d.server_name = "Test Org";
  d.rp_id = "korvale.test";
  d.user = "alice";
  d.device_id = e.device_id;
  d.device_name = "Test Mac";
  d.address = *kor::net::Ipv4Addr::parse(address);
  d.gateway = *kor::net::Ipv4Addr::parse(net.server_tunnel_address());
  d.endpoints = {net.endpoint()};
  d.server_key = net.server_public_key();
  d.ca_pem = pki::cert_pem(ca.cert.get());
  d.cert_pem = pki::cert_pem(cert.get());
  d.key_storage = KeyStorage{KeyStorage::SecureEnclave{}};
  d.key_protection = "secure-enclave";
  d.status = "pending";
  d.verification_code = "123-456";
  d.save(e.profile);
  kor::enroll::WgSecrets secrets;
  secrets.private_key.assign(keys.private_key.begin(), keys.private_key.end());
  secrets.psk.assign(psk.begin(), psk.end());
  kor::enroll::save_wg_secrets(secrets, e.profile);
  return e;
}

}  // namespace

TEST(ConnectionThroughTunnel, ReadsTheSessionWithTheDeviceCertificate) {
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  TestNet net;
  const pki::Authority ca = pki::Authority::make_root("Korvale Test Organisation CA");
  const fs::path ca_cert = fs::path(net.dir()) / "ca.pem";
  const fs::path ca_key = fs::path(net.dir()) / "ca.key";
  write_file(ca_cert, pki::cert_pem(ca.cert.get()));
  write_file(ca_key, pki::key_pem(ca.key.get()));
  Enrolled e = enroll(net, ca);

  kor::testnet::Child server = net.spawn_in_ns({KOR_ORGSERVER_PROGRAM, "--listen",
                                                net.server_tunnel_address() + ":443", "--name", "korvale.test",
                                                "--ca-cert", ca_cert.string(), "--ca-key", ca_key.string(),
                                                "--device", e.device_id});
  net.wait_listening("tcp", 443);

  std::shared_ptr<Connection> c;
  try {
    c = Connection::open(e.profile, kor::session::kor_tunnel_starter());
  } catch (const kor::Error& err) {
    FAIL() << err.full();
  }
  const auto& tcp = c->tunnel().tcp();
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].first, 443);
  EXPECT_EQ(c->base(), "https://korvale.test:" + std::to_string(tcp[0].second.port) + "/v1");
  ASSERT_FALSE(c->tunnel().udp().empty());
  EXPECT_EQ(c->tunnel().udp()[0].first, 3478);

  // GET /session goes without the session header.
  auto answer = kor::session::read_answer(c->client().send(c->request("GET", "/session")));
  EXPECT_EQ(answer["device"]["id"], e.device_id);
  EXPECT_TRUE(answer["user"].is_null());
  // The long-poll client reaches the server the same way, and the signed-in
  // helpers carry the session header.
  c->set_token("t0k");
  EXPECT_EQ(kor::session::read_answer(c->wait_client().send(c->request("GET", "/session")))["device"]["id"],
            e.device_id);
  EXPECT_EQ(c->get("/session")["device"]["id"], e.device_id);
  c.reset();  // stops and joins the tunnel thread
}
