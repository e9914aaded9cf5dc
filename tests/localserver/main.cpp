// kor-local-server: an organisation server to try the app with, on this
// machine. It runs the test organisation server behind wireguard-go in a
// network namespace (addresses in 198.18.0.0/15), serves the first setup on
// 127.0.0.1:8444 until an owner exists, and keeps its data in one folder
// that survives a restart. Calls are relayed by coturn inside the namespace.
//
//   kor-local-server [DIR] [--auto-approve] [--subnet N] [--level LEVEL] [--offer-update] [--setup-port P]
//
// LEVEL is the sign-in level of a new organisation: "password_totp" (the
// default: a password and an authenticator-app code, no security key
// needed), "fido2_any", "fido2_or_windows_hello" or "yubikey_only". The
// owner's choice at first setup, when the app offers one, replaces it. A
// server already set up keeps the level of its first setup: it says which,
// and that a --level given to it is not taken.
//
// P is the first setup's port on 127.0.0.1 (8444 by default).
//
// N (1..250) numbers the namespace's subnets 198.18.N.0/24 and 198.19.N.0/24
// on the first start (240 by default); the folder keeps it.
//
// The terminal takes the administrator's commands (type "help"): users,
// enrollment links, devices, approvals and revocations. Enrolled devices wait
// for approval ("approve CODE", with the code the app shows) unless started
// with --auto-approve; the owner's first device is approved at once.
// Everything handed out (device ids, addresses, conversations and their
// messages, sessions) is kept across restarts. Ctrl-C (or the end of its
// terminal session) stops it and cleans up.
//
// --offer-update offers the macOS client an update: the build's Korvale.app
// (`cmake --build <build> --target bundle`) with its patch version raised
// by one, signed with the build's update-signing and bundle keys.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "administration.hpp"
#include "console.hpp"
#include "console_reader.hpp"
#include "enroll_endpoints.hpp"
#include "netns.hpp"
#include "orgserver.hpp"
#include "persist.hpp"
#include "pki.hpp"
#include "update_offer.hpp"
#include "turn_relay.hpp"

namespace {

using namespace kor;
namespace fs = std::filesystem;

constexpr int kSetupPort = 8444;

using kor::testnet::InNamespace;

std::string new_setup_code() {
  static const char* kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string code;
  for (int i = 0; i < 12; ++i) {
    if (i && i % 4 == 0) code += '-';
    code += kAlphabet[rd() % 32];
  }
  return code;
}

// What a server set up before tells at its start: its sign-in level, the
// one of its first setup, and that a level asked for now is not taken.
std::string already_set_up(orgserver::OrgServer& api, const std::string* asked) {
  std::string kept;
  {
    std::lock_guard lock(api.state().mu);
    kept = api.state().auth.level;
  }
  std::string out = "  Already set up: enrolled devices sign in as before. Sign-in level: " + kept +
                    " (chosen at the first setup).\n";
  if (asked && *asked != kept)
    out += "  --level " + *asked + " is not taken: a server keeps the level of its first setup. For another\n"
           "  level, set up a new server in a folder of its own:\n"
           "    make server SERVER_ARGS=\"build/other-server --level " + *asked + "\"\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "build/local-server";
  bool auto_approve = false;
  std::optional<int> subnet;
  std::string level = "password_totp";
  bool level_given = false;
  bool offer = false;
  int setup_port = kSetupPort;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--auto-approve") {
      auto_approve = true;
    } else if (a == "--subnet" && i + 1 < argc && std::atoi(argv[i + 1]) >= 1 && std::atoi(argv[i + 1]) <= 250) {
      subnet = std::atoi(argv[++i]);
    } else if (a == "--level" && i + 1 < argc) {
      level = argv[++i];
      level_given = true;
    } else if (a == "--setup-port" && i + 1 < argc && std::atoi(argv[i + 1]) >= 1 && std::atoi(argv[i + 1]) <= 65535) {
      setup_port = std::atoi(argv[++i]);
    } else if (a == "--offer-update") {
      offer = true;
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "usage: kor-local-server [DIR] [--auto-approve] [--subnet N] [--level LEVEL] [--offer-update] [--setup-port P]\n";
      return 2;
    } else {
      dir = a;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);  // the terminal closed: stop and clean up as for Ctrl-C
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    if (!testnet::have_root()) throw std::runtime_error("needs root (network namespaces and wireguard-go)");
    localserver::Saved saved;
    if (auto loaded = localserver::load(dir)) saved = std::move(*loaded);
    else if (subnet) saved.subnet = *subnet;
    testnet::TestNetOptions net_options;
    net_options.subnet = saved.subnet;
    if (!saved.wg_private.empty()) net_options.server_keys = testnet::KeyPair{saved.wg_private, saved.wg_public};
    testnet::TestNet net(net_options);
    saved.wg_private = net.server_keys().private_key;
    saved.wg_public = net.server_keys().public_key;
    for (const auto& p : saved.peers) net.add_peer(p.public_key, p.psk, p.address);

    orgserver::Options api_options;
    api_options.host = net.server_tunnel_address();
    api_options.port = 443;
    if (!saved.ca_cert_pem.empty()) {
      testpki::Authority ca;
      ca.cert = testpki::cert_from_pem(saved.ca_cert_pem);
      ca.key = testpki::key_from_pem(saved.ca_key_pem);
      api_options.ca = std::move(ca);
    }
    orgserver::OrgServer api(std::move(api_options));
    saved.ca_cert_pem = api.ca_pem();
    saved.ca_key_pem = testpki::key_pem(api.ca().key.get());
    {
      std::lock_guard lock(api.state().mu);
      api.state().auth.level = level;
      // No media unit here: two devices call each other through coturn.
      api.state().messaging.relay_two_party_calls = true;
      localserver::state_from_json(api.state(), saved.state);
      localserver::messaging_from_json(api.state(), saved.messaging, dir / "attachments");
    }

    std::optional<release::MadeRelease> offered;
    if (offer) {
      if (!fs::exists(fs::path(KOR_LOCAL_BUNDLE) / "Contents/Info.plist"))
        throw std::runtime_error(std::string("no application bundle at ") + KOR_LOCAL_BUNDLE +
                                 " (make it with: cmake --build <build> --target bundle)");
      offered = localserver::make_update_offer(KOR_LOCAL_BUNDLE, dir / "update-offer");
      localserver::offer_update(api.state(), *offered);
    }

    std::mutex saved_mu;  // guards `saved` once the servers run
    orgserver::EnrollNetwork network;
    network.endpoints = {net.endpoint()};
    network.server_key = net.server_public_key();
    network.gateway = net.server_tunnel_address();
    const std::string prefix = "198.19." + std::to_string(net.subnet()) + ".";
    network.next_address = [&] {
      std::lock_guard lock(saved_mu);
      return prefix + std::to_string(saved.next_client++);
    };
    network.add_peer = [&](const std::string& pub, const std::string& psk, const std::string& ip) {
      net.add_peer(pub, psk, ip);
      std::lock_guard lock(saved_mu);
      saved.peers.push_back({pub, psk, ip});
    };
    orgserver::EnrollService service(api, network);
    service.restore(saved.enrollment);
    orgserver::Administration admin(api, service);
    admin.install(api);
    orgserver::OrgServer enrollment(
        orgserver::EnrollService::enrollment_server_options(api, net.server_tunnel_address(), 8443));
    service.install(enrollment);
    {
      InNamespace in(net.ns_name());
      api.start();
      enrollment.start();
    }
    // Calls: coturn beside the server, with the secret the ICE answers use.
    std::unique_ptr<testnet::TurnRelay> turn;
    if (testnet::have_turnserver()) {
      std::string secret;
      {
        std::lock_guard lock(api.state().mu);
        secret = api.state().messaging.turn_secret;
      }
      turn = std::make_unique<testnet::TurnRelay>(net, secret);
    } else {
      std::cerr << "coturn is not installed: calls have no relay\n";
    }

    // Set up once an owner exists (users added from the terminal before
    // that do not count).
    bool has_owner = false;
    {
      std::lock_guard lock(api.state().mu);
      for (const auto& [id, u] : api.state().users) has_owner = has_owner || u.can_admin;
    }
    std::unique_ptr<orgserver::OrgServer> setup;
    if (!has_owner) {
      if (saved.setup_code.empty()) saved.setup_code = new_setup_code();
      setup = std::make_unique<orgserver::OrgServer>(
          orgserver::EnrollService::enrollment_server_options(api, "127.0.0.1", setup_port));
      service.install_setup(*setup, saved.setup_code);
      setup->start();
    }

    // The enrollment service takes saved_mu (through next_address and
    // add_peer) while it holds its own lock: read it before taking saved_mu.
    std::string written;
    auto persist = [&] {
      orgserver::Json enrollment_state = service.save();
      std::lock_guard lock(saved_mu);
      {
        std::lock_guard state_lock(api.state().mu);
        saved.state = localserver::state_to_json(api.state());
        saved.messaging = localserver::messaging_to_json(api.state());
      }
      saved.enrollment = std::move(enrollment_state);
      localserver::save(dir, saved, written);
    };
    persist();

    std::cout << "Korvale local server (data in " << fs::absolute(dir).string() << ")\n"
              << "  WireGuard endpoint " << net.endpoint() << ", API at " << api.name() << " ("
              << net.server_tunnel_address() << ":443 inside the tunnel)\n";
    if (turn) std::cout << "  TURN relay (coturn) at " << turn->address() << " inside the tunnel\n";
    if (setup)
      std::cout << "  First setup: in the app choose \"Set up a new server\" and enter\n"
                << "    address  127.0.0.1:" << setup_port << "\n"
                << "    code     " << saved.setup_code << "\n";
    else
      std::cout << already_set_up(api, level_given ? &level : nullptr);
    if (offered)
      std::cout << "  Offering the update " << offered->version << " (made from " << KOR_LOCAL_BUNDLE << ")\n";
    std::cout << (auto_approve ? "  New devices are approved at once.\n"
                               : "  Approve a new device with the code its app shows: approve CODE\n")
              << "  Type help for the administrator's commands (users, adduser, link, devices, approve, revoke).\n"
              << "  Ctrl-C stops the server.\n"
              << std::flush;

    std::atomic<bool> stop{false};
    std::set<std::string> announced;
    for (const auto& d : service.enrolled()) announced.insert(d.device_id);
    std::thread watcher([&] {
      while (!stop.load()) {
        for (const auto& d : service.enrolled()) {
          if (announced.insert(d.device_id).second) {
            if (d.approved)
              std::cout << "Device " << d.device_id << " \"" << d.hostname << "\" of " << d.user
                        << " enrolled and approved at once (the owner's first device)\n";
            else
              std::cout << "Device " << d.device_id << " \"" << d.hostname << "\" of " << d.user
                        << " enrolled; it waits for: approve " << d.verification_code.value_or("") << "\n";
            std::cout << std::flush;
            if (auto_approve && !d.approved && d.verification_code) {
              service.approve(*d.verification_code);
              std::cout << "  approved\n" << std::flush;
            }
          }
        }
        persist();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    localserver::ConsoleReader console(STDIN_FILENO, [&](const std::string& line) {
      std::cout << localserver::console_answer(admin, line) << std::flush;
      persist();
    });

    int sig = 0;
    sigwait(&set, &sig);
    std::cout << "\nStopping.\n" << std::flush;
    // Lines typed from here on are not read: the terminal's thread ends
    // before anything it uses goes away.
    console.stop();
    stop = true;
    watcher.join();
    persist();
    if (setup) setup->stop();
    enrollment.stop();
    api.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kor-local-server: " << e.what() << "\n";
    return 1;
  }
}
