// The background threads of the self-update: the checker, which checks at
// once and every six hours and starts an automatic install when its time
// has come, and the cleanup of earlier installs' leftovers three minutes
// after each start.
#pragma once

#include <chrono>

namespace kor::lib {
struct App;
}

namespace kor::update {

struct CheckerTimes {
  std::chrono::seconds interval{21600};
  std::chrono::seconds pause{60};
};

// The checker thread's body; never returns.
[[noreturn]] void update_checker(lib::App& app, CheckerTimes times = {});
// Starts the checker once per process (the first successful connect).
void start_checker_once(lib::App& app);

// Finishes an install that a crash cut short (finish_interrupted_swap), waits
// `delay`, then deletes the leftovers beside the running bundle.
void remove_leftovers(std::chrono::milliseconds delay = std::chrono::milliseconds(180000));

}  // namespace kor::update
