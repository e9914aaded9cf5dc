// The managed application state shared by every command and background
// thread. Every field has its own lock or is atomic; a lock is held only to
// copy a value out, replace it or take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "state/ring_limit.hpp"
#include "util/bytes.hpp"

namespace kor::session {
class Connection;
}
namespace kor::messenger {
class Messenger;
}
namespace kor::update {
struct ReleasePackage;
}

namespace kor::lib {

using Json = nlohmann::ordered_json;

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(v));
    }
    // `old` is released outside the lock.
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The sign-in step that waits for its next command.
struct PendingKey {
  std::string token;
  std::optional<std::string> setup_token;
  Json options;
};
struct PendingTotp {
  std::string token;
};
struct PendingSetupStep {
  std::string setup_token;
  bool needs_password = false;
};
using PendingSignIn = std::variant<PendingKey, PendingTotp, PendingSetupStep>;

// A file staged for sending: a path on disk or pasted bytes.
struct StagedEntry {
  std::string name;
  std::uint64_t size = 0;
  std::variant<std::filesystem::path, Bytes> source;
};

// The update status as the front end sees it, with the package offered by
// the last check (none until the self-update runs a check).
struct UpdateState {
  Json status = initial_status();
  std::shared_ptr<const update::ReleasePackage> package;

  static Json initial_status();
};

// The first setup of a new server between its check and the owner step;
// defined with the setup commands.
struct PendingSetup;

// The relay details of a call fetched while it rings; defined with their fetch.
struct EarlyIce;

struct Core {
  Guarded<std::shared_ptr<session::Connection>> connection;
  // The last history pass's status in its JSON form, none before the first.
  Guarded<std::optional<Json>> history;
  Guarded<std::shared_ptr<messenger::Messenger>> messenger;
  Guarded<std::optional<PendingSignIn>> sign_in;
  Guarded<std::optional<std::string>> enroll_link;
  Guarded<std::map<std::string, StagedEntry>> staged;
  Guarded<UpdateState> update;
  Guarded<std::map<std::pair<std::string, std::string>, Bytes>> avatars;
  Guarded<std::shared_ptr<PendingSetup>> setup;
  Guarded<std::optional<std::string>> call;
  Guarded<std::optional<Json>> ringing;
  // The conversation whose call the window "incoming" shows.
  Guarded<std::optional<std::string>> incoming;
  // While the window "incoming" waits hidden for the next call: the theme
  // and language it was made with.
  Guarded<std::optional<std::string>> incoming_standby;
  Guarded<std::shared_ptr<EarlyIce>> early_ice;
  Guarded<RingLimit> ring_limit;
  std::atomic<std::uint64_t> transfers{0};
  std::atomic<bool> dnd{false};
  std::atomic<bool> history_running{false};
  std::atomic<bool> pump_running{false};
  // Threads that wait out the ring of a call this device started.
  std::atomic<int> ring_outs_running{0};
  std::atomic<bool> background_started{false};
  // Whether the first connect starts the update checker (the application;
  // not the command-layer tests, whose Core ends before the process).
  std::atomic<bool> update_checker_enabled{false};
};

}  // namespace kor::lib
