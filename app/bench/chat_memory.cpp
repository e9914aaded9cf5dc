// The memory run against the test organisation server (see chat_memory.hpp):
// the server behind wireguard-go in a network namespace, in this process, one
// account whose device is approved as soon as it enrolls, and the program
// driven by its test hook (chat_memory_probe.js). The page tells when to
// measure with marker messages, which the bench sees arrive on the server.
#include "chat_memory.hpp"

#include <gtest/gtest.h>  // the test organisation's helpers check with its macros

#include <chrono>
#include <fstream>
#include <thread>

#include "org_window.hpp"
#include "process_memory.hpp"

namespace kor::bench {

namespace {

using namespace std::chrono_literals;
using windowtest::ApprovingOrg;

// Application messages the server holds in the conversation named `name`.
int messages_in(ApprovingOrg& org, const std::string& name) {
  return org.with_state([&](orgserver::State& st) {
    for (const auto& [id, c] : st.messaging.conversations) {
      if (c.name != name) continue;
      int n = 0;
      for (const auto& m : c.messages) n += m.kind == "application";
      return n;
    }
    return 0;
  });
}

bool wait_messages(ApprovingOrg& org, const std::string& name, int count, std::chrono::seconds limit, pid_t app) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (messages_in(org, name) >= count) return true;
    if (waitpid(app, nullptr, WNOHANG) == app) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace

ChatMemory measure_chat_memory(const std::string& display, const std::string& program) {
  ChatMemory out;
  if (!testnet::have_root()) {
    out.error = "skipped: needs root (a network namespace and wireguard-go)";
    out.skipped = true;
    return out;
  }
  ApprovingOrg org;
  windowtest::Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  windowtest::Account bob = org.account("bob", "Bob Marley", "bob long password here");
  windowtest::Home home({"probe_lib.js"});
  {
    std::ofstream script(home.dir / "probe.js", std::ios::app);
    script << windowtest::slurp(std::filesystem::path(KOR_SOURCE_DIR) / "app/bench/chat_memory_probe.js");
  }
  home.fill("__LINK__", ada.link);
  home.fill("__PASSWORD__", ada.password);
  home.fill("__SECRET__", ada.secret);
  home.fill("__PEER__", bob.id);
  std::vector<std::string> env = home.env(display.substr(1), "disabled:");
  pid_t app = windowtest::spawn({program}, env, (home.dir / "korvale.log").string());
  auto fail = [&](const std::string& why) {
    std::string report = windowtest::slurp(home.dir / "report.txt");
    out.error = why + (report.empty() ? "" : " (" + report + ")");
    windowtest::stop(app);
    return out;
  };
  // 3 short messages, then the first marker.
  if (!wait_messages(org, "Bench two", 4, 900s, app)) return fail("the conversation was not opened in time");
  std::this_thread::sleep_for(2s);
  out.open_kb = tree_pss_kb(app);
  if (!wait_messages(org, "Bench two", 5, 900s, app)) return fail("the switches did not end in time");
  std::this_thread::sleep_for(2s);
  out.after_switches_kb = tree_pss_kb(app);
  windowtest::stop(app);
  return out;
}

}  // namespace kor::bench
