// A device account on the test server that a second process can use too:
// its key, certificate, session token and profile live in a folder, and
// connect() builds the device's connection to the server on loopback.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "enroll/devicestate.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "session/http.hpp"
#include "tpm/devicekey.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"

namespace kor::crashtest {

namespace fs = std::filesystem;

struct Account {
  fs::path dir;  // the account's files; "profile" inside holds the messenger's
  std::string user_id, username, device_id, token;
  std::string server_name;
  std::uint16_t port = 0;

  fs::path profile() const { return dir / "profile"; }

  // Writes the account to its folder (key.blob, ca.pem, cert.pem, account).
  void write(const Bytes& key_blob, const std::string& ca_pem, const std::string& cert_pem) const {
    fs::create_directories(profile());
    fsx::replace_file(dir / "key.blob", std::string_view(reinterpret_cast<const char*>(key_blob.data()), key_blob.size()),
                      0600);
    fsx::replace_file(dir / "ca.pem", ca_pem, 0600);
    fsx::replace_file(dir / "cert.pem", cert_pem, 0600);
    fsx::replace_file(dir / "account",
                      user_id + "\n" + username + "\n" + device_id + "\n" + token + "\n" + server_name + "\n" +
                          std::to_string(port) + "\n",
                      0600);
  }

  static Account read(const fs::path& dir) {
    Account a;
    a.dir = dir;
    std::string text = fsx::read_file(dir / "account");
    std::string* fields[] = {&a.user_id, &a.username, &a.device_id, &a.token, &a.server_name};
    size_t at = 0;
    for (std::string* f : fields) {
      size_t nl = text.find('\n', at);
      *f = text.substr(at, nl - at);
      at = nl + 1;
    }
    a.port = static_cast<std::uint16_t>(std::stoi(text.substr(at)));
    return a;
  }

  std::shared_ptr<session::Connection> connect() const {
    std::string blob = fsx::read_file(dir / "key.blob");
    auto key = devicekey::SecureEnclaveKey::load(devicekey::SeKeyKind::Signing, Bytes(blob.begin(), blob.end()));
    session::ServerTarget target{server_name, net::SocketAddress{"127.0.0.1", port}};
    auto client =
        session::api_client(fsx::read_file(dir / "ca.pem"), fsx::read_file(dir / "cert.pem"), key, target, 30);
    enroll::DeviceState d;
    d.device_id = device_id;
    auto conn = std::make_shared<session::Connection>(d, nullptr, client, client, session::base_url(target));
    conn->set_token(token);
    conn->set_user(session::SessionUser{user_id, username, username});
    return conn;
  }
};

// The fingerprint the device's list shows for a member device: what the
// user read before accepting it ("" when the group holds no such device).
inline std::string shown_fingerprint(messenger::Messenger& m, const std::string& conversation,
                                     const std::string& identity) {
  for (const auto& d : m.member_devices(conversation))
    if (d.identity == identity) return d.fingerprint;
  return "";
}

}  // namespace kor::crashtest
