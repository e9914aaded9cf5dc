// Two people in a real video call, each in a real program with a profile of
// its own on one virtual display, against the test organisation server behind
// wireguard-go with coturn beside it: the caller starts a direct conversation
// and video calls, the answerer's incoming window answers, and both call
// windows (the call host's Chromium with its fake camera and microphone)
// note what they receive. Shared by the window test and the benchmark.
#pragma once

#include <atomic>
#include <regex>
#include <thread>

#include "org_window.hpp"
#include "turn_relay.hpp"

namespace kor::windowtest {

struct CallOptions {
  int calls = 1;
  bool wrong_caller_key = false;  // the caller's pages get a wrong media key
  int hang_up_after_ms = 8000;    // after the answerer's figures, without frames
  int answer_after_ms = 0;        // how long the answerer lets it ring
  // What the call windows run (real_call_window_probe.js: the figures of a
  // call); with `answerer_reports` false the answerer's call window, not its
  // main window, ends its program with the report.
  std::string window_probe = "calls/real_call_window_probe.js";
  bool answerer_reports = true;
};

#ifdef KORVALE_CALL_HOST_BIN
// Whether calls between real programs can run here; `why` says what is missing.
inline bool can_run_calls(std::string& why) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) why = "Xvfb is not installed";
  else if (!kor::testnet::have_root()) why = kor::testnet::kNeedRoot;
  else if (!kor::testnet::have_turnserver()) why = "coturn is not installed";
  else if (access(KORVALE_CALL_HOST_BIN, X_OK) != 0) why = "the call host is not built (no Qt 6 WebEngine)";
  return why.empty();
}
#endif

// One side: a program with its probes and its notes.
struct CallSide {
  Home home;
  pid_t pid = -1;
  bool exited = false;

  CallSide(bool caller, const Account& me, const std::string& peer, const CallOptions& o)
      : home({"harness/probe_lib.js", "calls/real_call_probe.js"}) {
    home.fill("__CALLER__", caller ? "true" : "false");
    home.fill("__CALLS__", std::to_string(o.calls));
    home.fill("__LINK__", me.link);
    home.fill("__PASSWORD__", me.password);
    home.fill("__SECRET__", me.secret);
    home.fill("__PEER__", peer);
    home.fill("__REPORTS__", caller || o.answerer_reports ? "true" : "false");
    auto source = [](const std::string& name) { return slurp(fs::path(KOR_SOURCE_DIR) / "app/tests/xvfb" / name); };
    std::string window = source(o.window_probe);
    auto put = [&](const std::string& placeholder, const std::string& value) {
      for (auto at = window.find(placeholder); at != std::string::npos; at = window.find(placeholder, at))
        window.replace(at, placeholder.size(), value);
    };
    put("__ANSWERER__", caller ? "false" : "true");
    put("__EXPECT_FRAMES__", o.wrong_caller_key ? "false" : "true");
    put("__HANG_UP_AFTER_MS__", std::to_string(o.hang_up_after_ms));
    std::ofstream(home.dir / "probe-call.js") << window;
    if (!caller) {
      std::string incoming = source("calls/real_call_incoming_probe.js");
      incoming.replace(incoming.find("__ANSWER_AFTER_MS__"), 19, std::to_string(o.answer_after_ms));
      std::ofstream(home.dir / "probe-incoming.js") << source("harness/probe_lib.js") << "\n" << incoming;
    }
  }
  ~CallSide() {
    if (!exited) stop(pid);
  }
  void start(const VirtualDisplay& x, std::vector<std::string> extra) {
    std::vector<std::string> env = home.env(x.display, "disabled:");
    env.insert(env.end(), extra.begin(), extra.end());
    pid = spawn({KORVALE_BIN}, env, (home.dir / "korvale.log").string());
  }
  void wait(std::chrono::seconds limit) {
    exited = wait_exit(pid, limit);
    if (!exited) stop(pid);
  }
  std::vector<std::string> notes(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(slurp(home.dir / "notes.txt"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }
  // Waits for `prefix` in the notes (or the end of the probe).
  std::string wait_note(const std::string& prefix, std::chrono::seconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (auto n = notes(prefix); !n.empty()) return n.front();
      if (!report().empty()) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    return "";
  }
  std::string report() const { return slurp(home.dir / "report.txt"); }
  std::string what() const {
    return report() + "\nnotes:\n" + slurp(home.dir / "notes.txt") + "\nlog:\n" + slurp(home.dir / "korvale.log");
  }
};

// The organisation, its relay and the two sides; `run` starts both programs
// and waits until both have ended (or the limit).
struct CallPair {
  ApprovingOrg org;
  std::unique_ptr<kor::testnet::TurnRelay> turn;
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  Account bob = org.account("bob", "Bob Marley", "bob long password here");
  CallOptions options;
  CallSide caller, answerer;

  explicit CallPair(CallOptions o)
      : options(o), caller(true, ada, "Bob Marley", o), answerer(false, bob, "Ada Lovelace", o) {
    std::string secret = org.with_state([](kor::orgserver::State& st) {
      st.messaging.relay_two_party_calls = true;
      return st.messaging.turn_secret;
    });
    turn = std::make_unique<kor::testnet::TurnRelay>(org.org.net, secret);
  }

  void run(const VirtualDisplay& x, std::chrono::seconds limit) {
    // Chromium's fake devices stand in for the camera and the microphone.
    const std::string flags = "QTWEBENGINE_CHROMIUM_FLAGS=--use-fake-device-for-media-stream --use-fake-ui-for-media-stream";
    caller.start(x, {flags, std::string("KORVALE_TEST_WRONG_CALL_KEY=") + (options.wrong_caller_key ? "1" : "0")});
    answerer.start(x, {flags});
    // The caller calls once the server holds both devices in the
    // conversation's group: the answerer shows as available then.
    std::atomic<bool> over{false};
    std::thread both_joined = org.mark_available_when_grouped(bob.id, over);
    caller.wait(limit);
    answerer.wait(60s);
    over = true;
    both_joined.join();
  }
};

// The figures a call window noted: {"audio":..,"video":..,"decoded":..,...}.
inline long figure(const std::string& stats, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(stats, m, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
  return std::stol(m[1].str());
}

}  // namespace kor::windowtest
