// Rings between real programs on a virtual display, against the test
// organisation server with coturn (needs root for its network namespace):
// Ada calls Bob, who is signed in on two devices, several times; his desk
// answers each call, his laptop does not.
//   goal ring-to-window-ms: median time from the caller's click on "Video
//     call" to a callee's incoming window on the screen, which shows only
//     once its buttons take a click (both devices, every call); goal <= 1000;
//   goal answered-elsewhere-ms: median time from the desk's answer (its
//     program's call log keeps the time of the click on "Answer") to the laptop's incoming window saying "Answered on another
//     device", its buttons gone and its ring stopped; goal <= 1000. The
//     window then says so for a moment before it goes: that time is printed
//     too.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// The test organisation's helpers check their answers with GoogleTest's macros.
#include <gtest/gtest.h>

#include "ring_trio.hpp"
// Xlib after the server's headers: its macros would change their names.
#include "incoming_watch.hpp"

namespace {

using namespace kor::windowtest;

// Three calls: a conversation rings at most three times in two minutes on a
// device that answers none of them (the laptop).
constexpr int kCalls = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const char* what, const std::vector<double>& v) {
  std::printf("%s, ms:", what);
  for (double x : v) std::printf(" %.0f", x);
  std::printf("\n");
}

// The first showing that began in [from, to).
const Showing* first_within(const std::vector<Showing>& showings, long long from, long long to) {
  for (const auto& s : showings)
    if (s.shown_ms >= from && s.shown_ms < to) return &s;
  return nullptr;
}

// The first time in [from, to), or -1.
long long first_within(const std::vector<long long>& times, long long from, long long to) {
  for (long long t : times)
    if (t >= from && t < to) return t;
  return -1;
}

}  // namespace

int main() {
  if (access("/usr/bin/Xvfb", X_OK) != 0 || !kor::testnet::have_root() || !kor::testnet::have_turnserver()) {
    std::printf("ring bench skipped: needs Xvfb, coturn and root (network namespaces)\n");
    return 0;
  }
  VirtualDisplay x;
  if (x.display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  RingTrio trio(kCalls);
  std::vector<Showing> showings;
  {
    IncomingWatch watch(x.display);
    if (!trio.run(x, 900s)) {
      std::fprintf(stderr, "ring bench: a device did not sign in\n%s\n", trio.what().c_str());
      return 1;
    }
    showings = watch.showings();
  }
  std::vector<std::string> calling = trio.caller.notes("calling ");
  // The desk's program keeps the time of each answer in its call log.
  std::vector<long long> answers = trio.desk.call_log_times(" accept: ");
  std::vector<std::string> elsewhere = trio.laptop.notes("answered-elsewhere ");
  std::vector<double> ring_ms, elsewhere_ms, gone_ms;
  std::vector<Showing> desk_shown, laptop_shown;
  for (const auto& s : showings) (s.pid == trio.desk.pid ? desk_shown : laptop_shown).push_back(s);
  // Each call's window, and the laptop's word, counts only before the next call.
  int missed = 0;
  for (size_t i = 0; i < calling.size(); ++i) {
    const long long start = note_time(calling[i]);
    const long long next = i + 1 < calling.size() ? note_time(calling[i + 1]) : wall_ms();
    for (const auto* shown : {first_within(desk_shown, start, next), first_within(laptop_shown, start, next)}) {
      // A window that never showed during its call counts as the slowest.
      ring_ms.push_back(shown ? static_cast<double>(shown->shown_ms - start) : 1e9);
      missed += !shown;
    }
    const long long answered = first_within(answers, start, next);
    if (answered < 0) continue;
    std::vector<long long> told_at;
    for (const auto& n : elsewhere) told_at.push_back(note_time(n));
    const long long told = first_within(told_at, answered, next);
    if (told >= 0) elsewhere_ms.push_back(static_cast<double>(told - answered));
    const Showing* laptop = first_within(laptop_shown, start, next);
    if (laptop && laptop->shown_ms <= answered && laptop->gone_ms >= answered)
      gone_ms.push_back(static_cast<double>(laptop->gone_ms - answered));
  }
  std::printf("%zu calls: %d incoming windows never shown during their call; the laptop told of %zu answers\n",
              calling.size(), missed, elsewhere_ms.size());
  if (ring_ms.empty() || elsewhere_ms.empty()) {
    std::fprintf(stderr, "ring bench: nothing measured\n%s\n", trio.what().c_str());
    return 1;
  }
  print("caller's click to a callee's incoming window on the screen (desk and laptop, each call)", ring_ms);
  print("desk's answer to the laptop's window saying it was answered on another device", elsewhere_ms);
  print("desk's answer to the laptop's window gone", gone_ms);
  std::printf("goal ring-to-window-ms: %.0f\n", median(ring_ms));
  std::printf("goal answered-elsewhere-ms: %.0f\n", median(elsewhere_ms));
  return 0;
}
