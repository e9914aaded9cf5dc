// Start-up and memory of the program against a bare WebKitGTK window, on a
// virtual X display, in alternate rounds of the same run:
//   goal startup-vs-bare-webview: median launch-to-first-paint of the program
//     with a fresh profile / the same for the bare window (goal <= 1.3);
//   goal memory-vs-bare-webview: the program signed in with a 1000-message
//     conversation open (chat_memory.cpp) / the bare window, each the median
//     of rounds taken in turn, each round settled; the memory of a process
//     tree counted once per resident page (process_memory.hpp), so that
//     other programs mapping the same engine do not move the figure;
//   goal memory-growth-after-100-switches (chat_memory.cpp).
// `korvale-startup-bench --bare` is the bare window itself.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_window.hpp"
#include "chat_memory.hpp"
#include "harness.hpp"
#include "launch.hpp"
#include "process_memory.hpp"
#include "screen_watch.hpp"

namespace {

using namespace kor::bench;
using namespace std::chrono_literals;

// The first screen's background (the page's and the web view's).
constexpr Rgb kBackground{10, 11, 13};
// Pixels of title and text that make a screen: far more than a spinner.
constexpr int kMinContent = 3000;

// Rounds of the signed-in memory, each against a bare window.
constexpr int kMemoryRounds = 5;

// The machine's load averages over 1, 5 and 15 minutes.
std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Sample {
  double seconds = -1;
  long pss_kb = 0;
};

// One launch: the time to the first painted screen, then the memory once the
// screen has settled.
Sample measure(const std::vector<std::string>& argv, const std::string& display, ScreenWatch& screen) {
  auto t0 = std::chrono::steady_clock::now();
  Launch run(argv, display);
  Sample s;
  if (!screen.wait_painted(kBackground, kMinContent, 60s)) return s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(3s);
  s.pss_kb = tree_pss_kb(run.pid);
  return s;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare_window(argc, argv);
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    std::printf("korvale-startup-bench: Xvfb is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  kor::windowtest::VirtualDisplay x;
  if (x.display.empty()) {
    std::printf("korvale-startup-bench: Xvfb did not start\n");
    return 1;
  }
  std::string display = ":" + x.display;
  ScreenWatch screen(display);
  if (!screen.open()) {
    std::printf("korvale-startup-bench: cannot open the display %s\n", display.c_str());
    return 1;
  }
  int rounds = 7;
  if (const char* r = std::getenv("KOR_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const std::vector<std::string> bare = {self_path(), "--bare"};
  const std::vector<std::string> app = {KORVALE_BIN};

  std::vector<double> bare_s, app_s, bare_mb, app_mb;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which one goes first, so neither always finds a warm cache.
    for (int k = 0; k < 2; ++k) {
      bool is_app = (i + k) % 2 == 1;
      Sample s = measure(is_app ? app : bare, display, screen);
      if (s.seconds < 0) {
        std::printf("korvale-startup-bench: the %s window did not paint within 60 s\n", is_app ? "program's" : "bare");
        return 1;
      }
      std::printf("round %d %-4s first paint %.3f s, PSS %.1f MB\n", i + 1, is_app ? "app" : "bare", s.seconds,
                  s.pss_kb / 1024.0);
      std::fflush(stdout);
      (is_app ? app_s : bare_s).push_back(s.seconds);
      (is_app ? app_mb : bare_mb).push_back(s.pss_kb / 1024.0);
    }
  }
  std::printf("median first paint: app %.3f s, bare %.3f s\n", median(app_s), median(bare_s));
  std::printf("median PSS on the first screen: app %.1f MB, bare %.1f MB\n", median(app_mb), median(bare_mb));

  // The bare windows of the memory rounds paint on a display of their own,
  // beside the program's window.
  kor::windowtest::VirtualDisplay bare_x;
  std::string bare_display = ":" + bare_x.display;
  ScreenWatch bare_screen(bare_display);
  std::vector<TreeMemory> bare_rounds;
  std::string bare_error;
  auto bare_round = [&] {
    if (!bare_error.empty()) return;
    Launch run(bare, bare_display);
    if (!bare_screen.open() || !bare_screen.wait_painted(kBackground, kMinContent, 60s)) {
      bare_error = "the bare window of a memory round did not paint within 60 s";
      return;
    }
    bare_rounds.push_back(settled_tree_memory(run.pid));
    std::printf("bare round %zu: PSS %.1f MB, counted once %.1f MB (%s)\n", bare_rounds.size(),
                bare_rounds.back().pss_kb / 1024.0, bare_rounds.back().unique_kb / 1024.0,
                tree_pss_text(run.pid).c_str());
    std::fflush(stdout);
  };
  std::printf("load before the memory run: %s\n", load_text().c_str());
  ChatMemory chat = measure_chat_memory(display, KORVALE_BIN, kMemoryRounds, bare_round);
  std::printf("load after the memory run: %s\n", load_text().c_str());
  if (chat.error.empty() && !bare_error.empty()) chat.error = bare_error;
  if (chat.error.empty() && (bare_rounds.empty() || bare_rounds.front().unique_kb < 0))
    chat.error = "the pages' frames are not readable (needs root)";
  if (!chat.error.empty()) std::printf("chat memory: %s\n", chat.error.c_str());
  else
    std::printf("signed in, 1000-message conversation open: PSS %.1f MB; after 100 switches %.1f MB\n",
                chat.open_kb / 1024.0, chat.after_switches_kb / 1024.0);

  std::printf("goal startup-vs-bare-webview: %.2f\n", median(app_s) / median(bare_s));
  if (chat.error.empty()) {
    auto mb = [](const std::vector<TreeMemory>& rounds, long TreeMemory::*field) {
      std::vector<double> v;
      for (const auto& r : rounds) v.push_back(r.*field / 1024.0);
      return median(v);
    };
    double app_once = mb(chat.rounds, &TreeMemory::unique_kb), bare_once = mb(bare_rounds, &TreeMemory::unique_kb);
    double app_pss = mb(chat.rounds, &TreeMemory::pss_kb), bare_pss = mb(bare_rounds, &TreeMemory::pss_kb);
    // The bare window shares its libraries with the program beside it, so
    // its PSS here is far below its PSS alone: no ratio of the two.
    std::printf("memory rounds, medians: app %.1f MB counted once (PSS %.1f), bare %.1f MB (PSS %.1f beside the app)\n",
                app_once, app_pss, bare_once, bare_pss);
    std::printf("goal memory-vs-bare-webview: %.2f\n", app_once / bare_once);
    std::printf("goal memory-growth-after-100-switches: %.1f%%\n",
                100.0 * (chat.after_switches_kb - chat.open_kb) / chat.open_kb);
  }
  return chat.error.empty() || chat.skipped ? 0 : 1;
}
