// An organisation for messaging tests: the test server in this process,
// bound inside a network namespace behind a real wireguard-go, and devices
// whose profiles are enrolled with it and whose connections go through the
// real tunnel. Needs kor-orgserver, kor-testnet and kor-tunnel.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "enroll/devicestate.hpp"
#include "kor_test/temp_tree.hpp"
#include "netns.hpp"
#include "orgserver.hpp"
#include "session/connection.hpp"
#include "kor_tunnel_link.hpp"
#include "tpm/devicekey.hpp"
#include "util/bytes.hpp"

namespace kor::testmsg {

using kor::test::TempTree;

// A test calls enroll() to write a profile folder, then passes that folder to sign_in() for a live
// connection. The server's state is shared with the running server, so the code here reaches it
// under its mutex.
struct MessagingOrg {
  testnet::TestNet net;
  // options() reads net, and members are built in declaration order, so net has to stay above this
  // line.
  orgserver::OrgServer api{options()};
  TempTree files;

  explicit MessagingOrg(std::int64_t long_poll_ms = 3000) {
    {
      // The poll time is set before start(), so the server already has it when it begins to run.
      std::lock_guard lock(api.state().mu);
      api.state().messaging.long_poll_ms = long_poll_ms;
    }
    // The guard lasts to the end of the constructor, so start() runs wholly inside the namespace.
    testnet::InNamespace in(net.ns_name());
    api.start();
  }

  orgserver::Options options() {
    orgserver::Options o;
    o.host = net.server_tunnel_address();
    o.port = 443;
    return o;
  }

  // An enrolled profile folder for a new device of the server.
  std::filesystem::path enroll(const std::string& device_id, const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    auto keys = testnet::generate_keypair();
    std::string psk = testnet::generate_psk();
    std::string address = net.next_client_address();
    // The server gets the same public key, preshared key and address that the profile is built
    // from below; if they differed, the tunnel could not carry this device's traffic.
    net.add_peer(keys.public_key, psk, address);
    auto key = devicekey::SecureEnclaveKey::create(devicekey::SeKeyKind::Signing);
    {
      std::string blob = to_string(key->blob());
      // O_TRUNC makes a second enrolment into the same folder replace the old key, and mode 0600
      // keeps a newly created file to its owner.
      int fd = ::open((profile / "device.key").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size()))
        throw std::runtime_error("cannot write device.key");
      ::close(fd);
    }
    enroll::DeviceState d;
    d.server_name = "Test Org";
    d.rp_id = api.name();
    // The device id doubles as the user here: "dev1" gives user "dev1" and device name "Test
    // dev1". The user who later signs in is chosen separately in sign_in().
    d.user = device_id;
    d.device_id = device_id;
    d.device_name = "Test " + device_id;
    d.address = *net::Ipv4Addr::parse(address);
    d.gateway = *net::Ipv4Addr::parse(net.server_tunnel_address());
    d.endpoints = {net.endpoint()};
    d.server_key = net.server_public_key();
    d.ca_pem = api.ca_pem();
    // The certificate is issued for the public half of the key written to device.key, so the two
    // must come from the same key object.
    d.cert_pem = api.issue_device_certificate(key->public_key(), device_id);
    d.key_storage = enroll::KeyStorage{enroll::KeyStorage::SecureEnclave{}};
    d.key_protection = "secure-enclave";
    d.status = "active";
    d.save(profile);
    enroll::WgSecrets secrets;
    secrets.private_key.assign(keys.private_key.begin(), keys.private_key.end());
    secrets.psk.assign(psk.begin(), psk.end());
    enroll::save_wg_secrets(secrets, profile);
    return profile;
  }

  // Opens the device's connection and signs the user in on it.
  std::shared_ptr<session::Connection> sign_in(const std::filesystem::path& profile, const std::string& user_id) {
    auto conn = session::Connection::open(profile, session::kor_tunnel_starter());
    // The session is bound to the device id the connection reports, so the connection has to be
    // opened first.
    std::string token = api.open_session(user_id, conn->device().device_id);
    session::SessionUser u;
    {
      std::lock_guard lock(api.state().mu);
      // rec refers into the shared state, so its fields are copied out before the lock is
      // released. at() throws std::out_of_range for an unknown user.
      const auto& rec = api.state().users.at(user_id);
      u = session::SessionUser{rec.id, rec.username, rec.display_name};
    }
    conn->set_token(token);
    conn->set_user(u);
    return conn;
  }

  // Runs f with the state's lock held and passes its result on unchanged. If f returns a reference
  // into the state, the caller uses it after the lock is gone, so return a copy instead.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(api.state().mu);
    return std::forward<F>(f)(api.state());
  }
};

}  // namespace kor::testmsg
