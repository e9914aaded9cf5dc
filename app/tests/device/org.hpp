// The organisation for the enrollment tests: a wireguard-go server in a
// network namespace, the API server at the gateway's port 443 and the
// enrollment server at its port 8443, both in this process and sharing one
// authority.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/fake_shell.hpp"
#include "enroll_endpoints.hpp"
#include "state/core.hpp"
#include "commands/dispatch.hpp"
#include "netns.hpp"
#include "orgserver.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"

namespace kor::test {

using testnet::InNamespace;

struct Org {
  testnet::TestNet net;
  orgserver::OrgServer api{api_options()};
  std::unique_ptr<orgserver::OrgServer> enrollment;
  orgserver::EnrollService service{api, network()};

  Org() {
    enrollment = std::make_unique<orgserver::OrgServer>(
        orgserver::EnrollService::enrollment_server_options(api, net.server_tunnel_address(), 8443));
    service.install(*enrollment);
    InNamespace in(net.ns_name());
    api.start();
    enrollment->start();
  }

  orgserver::Options api_options() {
    orgserver::Options o;
    o.host = net.server_tunnel_address();
    o.port = 443;
    return o;
  }
  orgserver::EnrollNetwork network() {
    orgserver::EnrollNetwork n;
    n.endpoints = {net.endpoint()};
    n.server_key = net.server_public_key();
    n.gateway = net.server_tunnel_address();
    n.next_address = [this] { return net.next_client_address(); };
    n.add_peer = [this](const std::string& pub, const std::string& psk, const std::string& ip) {
      net.add_peer(pub, psk, ip);
    };
    return n;
  }
};

// The JSON of a link, and a link made of such JSON.
inline nlohmann::ordered_json link_payload(const std::string& link) {
  std::string b64 = link.substr(std::string("korvale://enroll/kve1.").size());
  return nlohmann::ordered_json::parse(to_string(base64::decode(b64, base64::Alphabet::UrlSafe, base64::Padding::None)));
}
inline std::string link_of(const nlohmann::ordered_json& payload) {
  return "korvale://enroll/kve1." + base64::encode_url(to_bytes(payload.dump()));
}

// The command layer with a headless shell.
struct Client {
  std::filesystem::path root;
  FakeShell shell;
  lib::Core core;
  lib::BlockingPool pool;
  lib::App app{shell, core, nullptr, pool};

  explicit Client(std::filesystem::path r) : root(std::move(r)), shell(root) {}
  // A messenger's event pump (and the wait of a call's ring) runs on a
  // thread of its own that uses this Client: it is told to stop and waited
  // for (it ends after its current request; a test that can, stops the
  // server first to cut a long poll).
  ~Client() {
    core.messenger.set(nullptr);
    for (int i = 0; i < 6000 && (core.pump_running.load() || core.history_running.load() ||
                                  core.ring_outs_running.load() > 0);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    core.connection.set(nullptr);
  }

  std::filesystem::path profile() { return shell.data_dir() / "profile"; }

  // Invokes through the dispatcher and waits (bounded) for the answer.
  Answers::One call(const std::string& cmd, lib::Json args = lib::Json::object()) {
    Answers answers;
    {
      lib::Invocation inv;
      inv.command = cmd;
      inv.args = std::move(args);
      inv.window = "main";
      inv.reply = answers.reply();
      if (!lib::invoke_handler(app, std::move(inv))) return {false, lib::Answer(lib::Json("<not handled>"))};
    }
    EXPECT_TRUE(answers.wait_for(1, std::chrono::seconds(120))) << cmd;
    std::lock_guard l(answers.m);
    if (answers.got.empty()) return {false, lib::Answer(lib::Json("<no answer>"))};
    return answers.got.at(0);
  }
  lib::Json ok(const std::string& cmd, lib::Json args = lib::Json::object()) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << std::get<lib::Json>(a.value.value).dump();
    return std::get<lib::Json>(a.value.value);
  }
  std::string err(const std::string& cmd, lib::Json args = lib::Json::object()) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd;
    const auto& v = std::get<lib::Json>(a.value.value);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};

}  // namespace kor::test
