// kor-admin-pages-fixture: the organisation server's administration pages
// for the browser tests, on 127.0.0.1 with no tunnel. It holds an owner
// (an administrator) signed in on an active device, a colleague whose
// device waits for approval with the code 123456 (its name and its
// computer's name carry markup, as a hostile member could choose) and one
// whose device waits with the code 222222, and
// prints one JSON line:
// the pages' address, the owner's session token, and the owner device's
// client certificate and key (PEM), which the browser presents as the
// console's proxy does. It ends when its standard input closes.
//
// A line "pending DEVICE USER CODE" on its standard input adds one more
// device of USER waiting for approval with CODE; the fixture answers with
// the line "added DEVICE" once the pages list it.
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "administration.hpp"
#include "enroll_endpoints.hpp"
#include "orgserver.hpp"
#include "pki.hpp"

int main() {
  using namespace kor;
  try {
    orgserver::OrgServer api;
    orgserver::EnrollNetwork network;
    network.endpoints = {"198.18.250.2:51820"};
    network.server_key = std::string(44, 'A');
    network.gateway = "198.19.250.1";
    int next = 2;
    network.next_address = [&next] { return "198.19.250." + std::to_string(next++); };
    network.add_peer = [](const std::string&, const std::string&, const std::string&) {};
    orgserver::EnrollService service(api, network);
    orgserver::Administration admin(api, service);
    admin.install(api);

    const std::string owner = api.add_user("ada", "Ada Lovelace", "an owner password here", true);
    {
      // The owner has a security key, so the console offers to confirm with it.
      std::lock_guard lock(api.state().mu);
      orgserver::SecurityKey key;
      key.id = "key-1";
      key.name = "YubiKey";
      api.state().users[owner].keys.push_back(key);
    }
    ossl::Pkey key = testpki::make_p256();
    const std::string cert = api.issue_device_certificate(testpki::public_point(key.get()), "dev-1", "active");
    const std::string token = api.open_session(owner, "dev-1");
    api.add_user("bob", "Bob <b>Marley</b>", "");
    // An enrolled device of `user` as the enrollment service and the
    // organisation know it: active, or waiting with `code`.
    int enrolled = 0;
    auto add_device = [&](const std::string& id, const std::string& user, const std::string& hostname,
                          const std::optional<std::string>& code) {
      api.add_device(id, code ? "pending" : "active");
      {
        std::lock_guard lock(api.state().mu);
        api.state().devices[id].username = user;
      }
      ++enrolled;
      service.restore(orgserver::Json{
          {"next_device", enrolled + 1},
          {"devices",
           {{{"device_id", id}, {"user", user}, {"hostname", hostname}, {"os", "linux"}, {"key_storage", "file"},
             {"client_version", "0.2.41"}, {"wg_public_key", ""}, {"address", network.next_address()},
             {"verification_code", code ? orgserver::Json(*code) : orgserver::Json(nullptr)}, {"common_name", id},
             {"psk", ""}, {"approved", !code}}}}});
    };
    add_device("dev-1", "ada", "Ada desktop", std::nullopt);
    add_device("dev-2", "bob", "Bob <img src=x>", "123456");
    api.add_user("cy", "Cy", "");
    add_device("dev-3", "cy", "Cy's PC", "222222");
    service.restore(orgserver::Json{{"next_device", enrolled + 1}, {"owner", "ada"}});
    api.start();

    std::cout << orgserver::Json{{"url", "https://127.0.0.1:" + std::to_string(api.port()) + "/v1/admin/"},
                                 {"origin", "https://127.0.0.1:" + std::to_string(api.port())},
                                 {"token", token},
                                 {"cert", cert},
                                 {"key", testpki::key_pem(key.get())}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, id, user, code;
      if (!(words >> command >> id >> user >> code) || command != "pending") continue;
      add_device(id, user, user + " laptop", code);
      std::cout << "added " << id << std::endl;
    }
    api.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kor-admin-pages-fixture: " << e.what() << "\n";
    return 1;
  }
}
