// Calls between two real programs on a virtual display, against the test
// organisation server with coturn (needs root for its network namespace):
//   goal call-setup-ms: median time from the answer in the incoming window
//     to the first decoded remote video frame in the answerer's call window,
//     over several calls (goal <= 1000 on the local link);
//   goal call-host-memory-mib: the proportional set size of one call host
//     with all its Chromium processes during a two-person video call (the
//     two hosts' total, halved: they run side by side and share their
//     libraries' pages), median over the calls; goal <= 300.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The test organisation's helpers check their answers with GoogleTest's macros.
#include <gtest/gtest.h>

#include "call_pair.hpp"
#include "process_memory.hpp"

namespace {

using namespace kor::windowtest;
using namespace std::chrono_literals;

// Three answered calls in a row (answered calls do not count against the
// ring limit); three keep the figures comparable with earlier runs.
constexpr int kCalls = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The call hosts among the descendants of `root`.
std::vector<pid_t> call_hosts(pid_t root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // The program runs it from a file in memory of that name.
    std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
    if (ec || exe.find("korvale-call-host") == std::string::npos) continue;
    // Its parent is the program that started it.
    std::istringstream stat(slurp(e.path() / "stat"));
    std::string skip;
    pid_t parent = 0;
    stat >> skip >> skip >> skip >> parent;
    if (parent == root) out.push_back(pid);
  }
  return out;
}

}  // namespace

int main() {
  if (access("/usr/bin/Xvfb", X_OK) != 0 || !kor::testnet::have_root() || !kor::testnet::have_turnserver()) {
    std::printf("call bench skipped: needs Xvfb, coturn and root (network namespaces)\n");
    return 0;
  }
  VirtualDisplay x;
  if (x.display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  CallOptions options;
  options.calls = kCalls;
  options.hang_up_after_ms = 3000;
  // A person lets it ring a moment (one ring tone lasts 3 s) before answering.
  options.answer_after_ms = 3000;
  CallPair pair(options);

  // The memory of each call once it runs with video both ways; the median.
  std::vector<double> host_kb;
  std::string host_text;
  std::thread memory([&] {
    for (int n = 1; n <= kCalls; ++n) {
      auto until = std::chrono::steady_clock::now() + 300s;
      while (pair.caller.notes("first-frame ").size() < static_cast<size_t>(n) && pair.caller.report().empty() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
      if (pair.caller.notes("first-frame ").size() < static_cast<size_t>(n)) return;
      std::this_thread::sleep_for(2s);
      std::vector<pid_t> hosts = call_hosts(pair.caller.pid);
      for (pid_t h : call_hosts(pair.answerer.pid)) hosts.push_back(h);
      if (hosts.size() != 2) continue;
      long kb = 0;
      for (pid_t h : hosts) {
        kb += kor::bench::tree_pss_kb(h);
        if (n == 1) host_text += kor::bench::tree_pss_text(h) + "\n";
      }
      host_kb.push_back(kb / 2.0);
    }
  });
  pair.run(x, 600s);
  memory.join();

  // The program's call log keeps the time of each answer ("<ms> <version> accept: ...").
  std::vector<std::string> answered;
  std::istringstream log(slurp(pair.answerer.home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log"));
  for (std::string line; std::getline(log, line);)
    if (line.find(" accept: ") != std::string::npos) answered.push_back(line.substr(0, line.find(' ')));
  std::vector<std::string> frames = pair.answerer.notes("first-frame answerer ");
  std::vector<double> setup_ms;
  for (size_t i = 0; i < std::min(answered.size(), frames.size()); ++i)
    setup_ms.push_back(std::stod(frames[i]) - std::stod(answered[i]));
  if (setup_ms.size() != kCalls || host_kb.empty()) {
    std::fprintf(stderr, "call bench: %zu of %d calls measured, host memory in %zu\ncaller:\n%s\nanswerer:\n%s\n",
                 setup_ms.size(), kCalls, host_kb.size(), pair.caller.what().c_str(), pair.answerer.what().c_str());
    return 1;
  }
  std::printf("call setup (answer to first decoded remote video frame), ms:");
  for (double v : setup_ms) std::printf(" %.0f", v);
  std::printf("\ncall host memory (the two hosts' halved), MiB:");
  for (double v : host_kb) std::printf(" %.0f", v / 1024.0);
  std::printf("\ncall hosts during the first call:\n%s", host_text.c_str());
  std::printf("goal call-setup-ms: %.0f\n", median(setup_ms));
  std::printf("goal call-host-memory-mib: %.0f\n", median(host_kb) / 1024.0);
  return 0;
}
