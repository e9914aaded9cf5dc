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
#include <iostream>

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
    api.add_device("dev-2", "pending");
    api.add_user("cy", "Cy", "");
    api.add_device("dev-3", "pending");
    {
      std::lock_guard lock(api.state().mu);
      api.state().devices["dev-1"].username = "ada";
      api.state().devices["dev-2"].username = "bob";
      api.state().devices["dev-3"].username = "cy";
    }
    service.restore(orgserver::Json{
        {"next_device", 3},
        {"owner", "ada"},
        {"devices",
         {{{"device_id", "dev-1"}, {"user", "ada"}, {"hostname", "Ada desktop"}, {"os", "linux"},
           {"key_storage", "file"}, {"client_version", "0.2.41"}, {"wg_public_key", ""}, {"address", "198.19.250.2"},
           {"verification_code", nullptr}, {"common_name", "dev-1"}, {"psk", ""}, {"approved", true}},
          {{"device_id", "dev-2"}, {"user", "bob"}, {"hostname", "Bob <img src=x>"}, {"os", "linux"},
           {"key_storage", "file"}, {"client_version", "0.2.41"}, {"wg_public_key", ""}, {"address", "198.19.250.3"},
           {"verification_code", "123456"}, {"common_name", "dev-2"}, {"psk", ""}, {"approved", false}},
          {{"device_id", "dev-3"}, {"user", "cy"}, {"hostname", "Cy's PC"}, {"os", "linux"},
           {"key_storage", "file"}, {"client_version", "0.2.41"}, {"wg_public_key", ""}, {"address", "198.19.250.4"},
           {"verification_code", "222222"}, {"common_name", "dev-3"}, {"psk", ""}, {"approved", false}}}}});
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
    }
    api.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kor-admin-pages-fixture: " << e.what() << "\n";
    return 1;
  }
}
