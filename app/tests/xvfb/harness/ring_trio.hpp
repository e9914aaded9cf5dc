// One person calls another who is signed in on two devices, each a real
// program with a profile of its own on one virtual display, against the
// test organisation server behind wireguard-go with coturn beside it: Ada
// calls Bob `calls` times; Bob's desk answers each call a moment after its
// incoming window shows and hangs up a few seconds into the call; Bob's
// laptop never answers and notes that the call was answered on another
// device. The pages note the times (wall clock, ms) of the caller's start
// ("calling N T"), of each incoming window's buttons ("ring-buttons T") and
// of the laptop's word that the call was answered elsewhere
// ("answered-elsewhere T"); the desk's call log keeps the times of its
// answers. Shared by the window test and
// the benchmark.
#pragma once

#include <atomic>
#include <thread>

#include "call_pair.hpp"

namespace kor::windowtest {

// The time at the end of a note ("1700000000000" of "calling 2 1700000000000").
inline long long note_time(const std::string& note) {
  auto at = note.find_last_of(' ');
  const std::string digits = at == std::string::npos ? note : note.substr(at + 1);
  return digits.empty() ? -1 : std::stoll(digits);
}

// Waits until the program has opened its messenger (signed in).
inline bool wait_signed_in(const CallSide& side) {
  const fs::path store = side.home.dir / "home/.local/share/app.korvale.Korvale/profile/messages.secret";
  for (auto until = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < until;) {
    if (fs::exists(store)) return true;
    if (!side.report().empty()) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Waits for the next 30-second step of the authenticator app: a second device
// of one person signs in with a code the server has not taken yet.
inline void wait_for_next_code() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  auto next = seconds((duration_cast<seconds>(now).count() / 30 + 1) * 30 + 1);
  std::this_thread::sleep_for(next - now);
}

// One program of the three with its probes: the ringing main probe, the
// incoming probe answering after `answer_after_ms` (-1: never), the call
// window hanging up after `hang_up_after_ms` (-1: never).
struct RingSide : CallSide {
  RingSide(bool caller, const Account& me, const std::string& peer, int answer_after_ms, int hang_up_after_ms,
           int calls)
      : CallSide(caller, me, peer, CallOptions{}) {
    auto source = [](const std::string& path) { return slurp(fs::path(KOR_SOURCE_DIR) / "app/tests" / path); };
    auto put = [](std::string text, const std::string& placeholder, const std::string& value) {
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
      return text;
    };
    std::string main = source("xvfb/harness/probe_lib.js") + "\n" + source("ringing/ringing_main_probe.js");
    for (const auto& [placeholder, value] : std::vector<std::pair<std::string, std::string>>{
             {"__CALLER__", caller ? "true" : "false"}, {"__LINK__", me.link}, {"__PASSWORD__", me.password},
             {"__SECRET__", me.secret}, {"__PEER__", peer}, {"__CALLS__", std::to_string(calls)}})
      main = put(main, placeholder, value);
    std::ofstream(home.dir / "probe.js") << main;
    std::ofstream(home.dir / "probe-call.js")
        << put(source("ringing/ringing_call_probe.js"), "__HANG_UP_AFTER_MS__", std::to_string(hang_up_after_ms));
    std::ofstream(home.dir / "probe-incoming.js")
        << source("xvfb/harness/probe_lib.js") << "\n"
        << put(source("xvfb/calls/ring_incoming_probe.js"), "__ANSWER_AFTER_MS__", std::to_string(answer_after_ms));
  }
  void start(const VirtualDisplay& x) {
    CallSide::start(x, {"QTWEBENGINE_CHROMIUM_FLAGS=--use-fake-device-for-media-stream --use-fake-ui-for-media-stream"});
  }
  // The program's call-log lines that contain `what`, as their times.
  std::vector<long long> call_log_times(const std::string& what) const {
    std::vector<long long> out;
    std::istringstream log(slurp(home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log"));
    for (std::string line; std::getline(log, line);)
      if (line.find(what) != std::string::npos) out.push_back(std::stoll(line.substr(0, line.find(' '))));
    return out;
  }
};

struct RingTrio {
  ApprovingOrg org;
  std::unique_ptr<kor::testnet::TurnRelay> turn;
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  Account bob = org.account("bob", "Bob Marley", "bob long password here");
  Account laptop_account = second_device(bob);
  int calls;
  RingSide caller, desk, laptop;

  explicit RingTrio(int n)
      : calls(n),
        caller(true, ada, "Bob Marley", -1, -1, n),
        desk(false, bob, "Ada Lovelace", 1000, 3000, n),
        laptop(false, laptop_account, "Ada Lovelace", -1, -1, n) {
    std::string secret = org.with_state([](kor::orgserver::State& st) {
      st.messaging.relay_two_party_calls = true;
      return st.messaging.turn_secret;
    });
    turn = std::make_unique<kor::testnet::TurnRelay>(org.org.net, secret);
  }

  // Both of Bob's devices sign in (each with a code of its own) before Ada
  // starts the conversation, so that both are in its group; Ada calls once
  // both show the conversation and the group holds the three devices.
  // Returns once the three programs ended (or the limit); false when a
  // device did not sign in.
  bool run(const VirtualDisplay& x, std::chrono::seconds limit) {
    desk.start(x);
    if (!wait_signed_in(desk)) return false;
    wait_for_next_code();
    laptop.start(x);
    if (!wait_signed_in(laptop)) return false;
    caller.start(x);
    std::atomic<bool> over{false};
    std::thread go([&] {
      while (!over.load()) {
        const bool ready = !desk.notes("ready").empty() && !laptop.notes("ready").empty();
        if (ready && org.with_state([&](kor::orgserver::State& st) {
              auto& m = st.messaging;
              if (m.conversations.size() != 1 || m.conversations.begin()->second.group_devices.size() < 3)
                return false;
              m.presence[bob.id] = "available";
              return true;
            }))
          return;
        std::this_thread::sleep_for(100ms);
      }
    });
    caller.wait(limit);
    desk.wait(120s);
    laptop.wait(120s);
    over = true;
    go.join();
    return true;
  }

  // The reports, notes and the end of each program's output.
  std::string what() const {
    auto side = [](const char* who, const RingSide& s) {
      const std::string log = slurp(s.home.dir / "korvale.log");
      return std::string("\n===== ") + who + " =====\n" + s.report() + "\nnotes:\n" +
             slurp(s.home.dir / "notes.txt") + "\nlog (end):\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    };
    return side("Ada", caller) + side("Bob's desk", desk) + side("Bob's laptop", laptop);
  }

 private:
  Account second_device(const Account& a) {
    Account b = a;
    b.link = org.org.service.mint_link("bob");
    return b;
  }
};

}  // namespace kor::windowtest
