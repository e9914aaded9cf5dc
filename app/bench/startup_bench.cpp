// Start-up and memory of the program against a bare WebKitGTK window, on a
// virtual X display, in alternate rounds of the same run:
//   goal startup-vs-bare-webview: median launch-to-first-paint of the program
//     with a fresh profile / the same for the bare window (goal <= 1.3);
//   goal memory-vs-bare-webview and goal memory-growth-after-100-switches
//     (chat_memory.cpp).
// `korvale-startup-bench --bare` is the bare window itself.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  double bare_mem = median(bare_mb);
  std::printf("median first paint: app %.3f s, bare %.3f s\n", median(app_s), median(bare_s));
  std::printf("median PSS on the first screen: app %.1f MB, bare %.1f MB\n", median(app_mb), bare_mem);

  ChatMemory chat = measure_chat_memory(display, KORVALE_BIN);
  if (!chat.error.empty()) std::printf("chat memory: %s\n", chat.error.c_str());
  else
    std::printf("signed in, 1000-message conversation open: PSS %.1f MB; after 100 switches %.1f MB\n",
                chat.open_kb / 1024.0, chat.after_switches_kb / 1024.0);

  std::printf("goal startup-vs-bare-webview: %.2f\n", median(app_s) / median(bare_s));
  if (chat.error.empty()) {
    std::printf("goal memory-vs-bare-webview: %.2f\n", chat.open_kb / 1024.0 / bare_mem);
    std::printf("goal memory-growth-after-100-switches: %.1f%%\n",
                100.0 * (chat.after_switches_kb - chat.open_kb) / chat.open_kb);
  }
  return chat.error.empty() || chat.skipped ? 0 : 1;
}
