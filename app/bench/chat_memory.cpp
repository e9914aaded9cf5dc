// The memory run against the test organisation server (see chat_memory.hpp):
// the server behind wireguard-go in a network namespace, in this process,
// with two accounts whose devices are approved as soon as they enroll. The
// program signs in as the first through its test hook (chat_memory_probe.js);
// a device of the second, in this process with the command layer, makes the
// two conversations with the first and writes their messages, which the
// program takes through its own intake. The page tells when to measure with
// marker messages, which the bench sees arrive on the server: with the long
// conversation open, then after every 25 switches. The last switch opens the
// long conversation again and the page holds it: the rounds are measured
// then, each after the caller's reference. Each figure is the median of a few
// seconds of samples, as the web engine collects and gives memory back in
// steps.
#include "chat_memory.hpp"

#include <gtest/gtest.h>  // the test organisation's helpers check with its macros

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "org_window.hpp"
#include "process_memory.hpp"

namespace kor::bench {

namespace {

using namespace std::chrono_literals;
using windowtest::Account;
using windowtest::ApprovingOrg;

constexpr int kLongConversation = 1000;
constexpr int kShortConversation = 3;

// Application messages the server holds in the conversation `id`.
int messages_in(ApprovingOrg& org, const std::string& id) {
  return org.with_state([&](orgserver::State& st) {
    auto it = st.messaging.conversations.find(id);
    if (it == st.messaging.conversations.end()) return 0;
    int n = 0;
    for (const auto& m : it->second.messages) n += m.kind == "application";
    return n;
  });
}

// Polls `done` until it holds; false at the limit or once the program ended.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit, pid_t app) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (waitpid(app, nullptr, WNOHANG) == app) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The current authenticator-app code of an account.
std::string totp_now(ApprovingOrg& org, const Account& a) {
  auto now = org.with_state([](orgserver::State& st) { return st.now_ms(); });
  return orgserver::totp_code(*orgserver::base32_decode(a.secret), orgserver::totp_step(now));
}

// Enrolls the peer's device, waits for its approval and signs it in (which
// starts its messenger); an empty answer when it is ready.
std::string sign_in_peer(ApprovingOrg& org, test::Client& peer, const Account& a) {
  peer.ok("enroll", {{"link", a.link}, {"deviceName", "Bench peer"}});
  auto active = [&] {
    auto c = peer.call("connect");
    return c.ok && std::get<lib::Json>(c.value.value)["status"] == "active";
  };
  for (int i = 0; i < 100 && !active(); ++i) std::this_thread::sleep_for(200ms);
  lib::Json step = peer.ok("sign_in", {{"password", a.password}});
  if (step["step"] != "totp") return "the peer's sign-in step: " + step.dump();
  auto done = peer.call("sign_in_totp", {{"code", totp_now(org, a)}});
  return done.ok ? "" : "the peer's authenticator code was refused";
}

}  // namespace

ChatMemory measure_chat_memory(const std::string& display, const std::string& program, int rounds,
                               const std::function<void()>& between) {
  ChatMemory out;
  if (!testnet::have_root()) {
    out.error = "skipped: needs root (a network namespace and wireguard-go)";
    out.skipped = true;
    return out;
  }
  ApprovingOrg org;
  // A short long poll: the peer's messenger stops soon at the end.
  org.with_state([](orgserver::State& st) { st.messaging.long_poll_ms = 5000; });
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  Account bob = org.account("bob", "Bob Marley", "bob long password here");
  windowtest::Home home({"harness/probe_lib.js"});
  {
    std::ofstream script(home.dir / "probe.js", std::ios::app);
    script << windowtest::slurp(std::filesystem::path(KOR_SOURCE_DIR) / "app/bench/chat_memory_probe.js");
  }
  home.fill("__LINK__", ada.link);
  home.fill("__PASSWORD__", ada.password);
  home.fill("__SECRET__", ada.secret);
  home.fill("__MANY__", std::to_string(kLongConversation));
  std::vector<std::string> env = home.env(display.substr(1), "disabled:");
  pid_t app = windowtest::spawn({program}, env, (home.dir / "korvale.log").string());
  auto fail = [&](const std::string& why) {
    std::string report = windowtest::slurp(home.dir / "report.txt");
    out.error = why + (report.empty() ? "" : " (" + report + ")");
    windowtest::stop(app);
    return out;
  };

  test::Client peer(home.dir / "peer");
  if (std::string why = sign_in_peer(org, peer, bob); !why.empty()) return fail(why);
  // The program is signed in once its messenger polls the server.
  auto polling = [&] {
    return org.with_state([&](orgserver::State& st) { return st.messaging.seen_ms.count(ada.id) != 0; });
  };
  if (!wait_for(polling, 600s, app)) return fail("the program did not sign in in time");
  auto make = [&](const std::string& name) {
    return peer.ok("create_conversation", {{"kind", "channel"}, {"name", name}, {"topic", ""}, {"members", {ada.id}}})
        .get<std::string>();
  };
  std::string one = make("Bench one"), two = make("Bench two");
  // A device reads what was sent after it joined: the program's device joins
  // both groups first.
  auto joined = [&] {
    return org.with_state([&](orgserver::State& st) {
      return st.messaging.conversations.at(one).group_devices.size() >= 2 &&
             st.messaging.conversations.at(two).group_devices.size() >= 2;
    });
  };
  if (!wait_for(joined, 300s, app)) return fail("the program did not join the conversations in time");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= kLongConversation; ++i)
    peer.ok("send_message", {{"conversation", one},
                             {"body", "Message number " + std::to_string(i) + " of the long conversation"}});
  for (int i = 1; i <= kShortConversation; ++i)
    peer.ok("send_message", {{"conversation", two}, {"body", "Short " + std::to_string(i)}});

  std::printf("chat memory: the peer wrote %d messages in %.0f s\n", kLongConversation + kShortConversation,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::fflush(stdout);
  // The page's markers: the long conversation is open, then every 25 switches.
  auto marker = [&](int n) { return [&, n] { return messages_in(org, two) >= kShortConversation + n; }; };
  for (int n = 1; n <= 5; ++n) {
    if (!wait_for(marker(n), 900s, app))
      return fail(n == 1 ? "the conversation was not opened in time" : "the switches did not end in time");
    long kb = settled_tree_memory(app).pss_kb;
    (n == 1 ? out.open_kb : out.after_switches_kb) = kb;
    std::printf("chat memory: %s %d switches: PSS %.1f MB (%s)\n", n == 1 ? "open, " : "after", 25 * (n - 1),
                kb / 1024.0, tree_pss_text(app).c_str());
    std::fflush(stdout);
  }
  // The page holds the long conversation open from the last switch on.
  for (int i = 0; i < rounds; ++i) {
    between();
    if (waitpid(app, nullptr, WNOHANG) == app) return fail("the program ended during the rounds");
    out.rounds.push_back(settled_tree_memory(app));
    std::printf("chat memory: round %d, long conversation open: PSS %.1f MB, counted once %.1f MB (%s)\n", i + 1,
                out.rounds.back().pss_kb / 1024.0, out.rounds.back().unique_kb / 1024.0, tree_pss_text(app).c_str());
    std::fflush(stdout);
  }
  windowtest::stop(app);
  return out;
}

}  // namespace kor::bench
