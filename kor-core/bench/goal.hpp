// Speed goals measured against a reference in the same run: rounds of the
// measured work and of the reference alternate, so that a change in the
// machine's load touches both alike, and each side counts by its median.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace kor::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds per call of f over `calls` calls.
inline double seconds_per_call(int calls, const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

struct Medians {
  double measured = 0;   // seconds per call
  double reference = 0;  // seconds per call
};

// `rounds` rounds, each timing `calls` calls of the measured work, then as
// many of the reference.
inline Medians alternate(int rounds, int calls, const std::function<void()>& measured,
                         const std::function<void()>& reference) {
  std::vector<double> m, r;
  for (int i = 0; i < rounds; ++i) {
    m.push_back(seconds_per_call(calls, measured));
    r.push_back(seconds_per_call(calls, reference));
  }
  return {median(m), median(r)};
}

// The one final line of a goal.
inline void print_goal(const char* name, double value) {
  std::printf("goal %s: %.2f\n", name, value);
  std::fflush(stdout);
}

}  // namespace kor::bench
