/*
 * Runs the update check and the timed install on one thread, and holds the start-up repair and
 * cleanup. Each pass first checks if the interval is over, then reads from the shared update
 * status whether an install is due, so a fresh check can lead to an install in the same pass.
 */
#include "update/checker.hpp"

#include <optional>
#include <thread>

#include "commands/dispatch.hpp"
#include "state/config.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/state.hpp"
#include "util/clock.hpp"

namespace kor::update {

void update_checker(lib::App& app, CheckerTimes times) {
  std::optional<std::chrono::steady_clock::time_point> last;
  while (true) {
    if (!last || std::chrono::steady_clock::now() - *last >= times.interval) {
      try {
        check(app);
        // Set only when check returns; after a throw the next pass, 60 seconds later by default,
        // tries again.
        last = std::chrono::steady_clock::now();
      } catch (...) {
        // Not connected or no profile folder: try again at the next pass.
      }
    }
    // Only the decision is made under the update lock, because install takes the same lock itself.
    bool due = app.core.update.with([](lib::UpdateState& u) {
      if (!u.package || u.status.value("status", "") != "idle") return false;
      auto at = u.status.find("auto_at");
      if (at == u.status.end() || !at->is_number_integer()) return false;
      return static_cast<std::int64_t>(util::now_ms()) >= at->get<std::int64_t>();
    });
    if (due) {
      if (app.core.transfers.load() != 0) {
        try {
          log(state_path(app), "install postponed: a file is being sent or saved");
        } catch (...) {
        }
      } else {
        try {
          install(app);
        } catch (...) {
        }
      }
    }
    std::this_thread::sleep_for(times.pause);
  }
}

void start_checker_once(lib::App& app) {
  // exchange returns the old value, so of two simultaneous connects only one starts the thread.
  if (app.core.background_started.exchange(true)) return;
  std::thread([&app] { update_checker(app); }).detach();
}

void remove_leftovers(std::chrono::milliseconds delay) {
  try {
    // The repair comes before the deletion, since the staging folder may still hold the previous
    // version.
    finish_interrupted_swap(app_bundle(), lib::app_version());
  } catch (...) {
  }
  std::this_thread::sleep_for(delay);
  try {
    remove_leftovers_of(app_bundle());
  } catch (...) {
  }
}

}  // namespace kor::update
