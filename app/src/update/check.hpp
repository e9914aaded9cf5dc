// The update check: asks the organisation's server for a release
// description, verifies and judges it, decides from when the offered
// version may be installed without the user, and records the outcome in
// the update status, "update-state.json" and "update.log".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "state/core.hpp"
#include "update/release.hpp"
#include "update/state.hpp"

namespace kor::lib {
struct App;
}

namespace kor::update {

inline constexpr std::int64_t kInstallDelayMs = 14400000;   // 4 hours after first seen
inline constexpr std::int64_t kFailureBackoffMs = 21600000;  // 6 hours after a failed install

// What a judged offer comes to.
struct Offer {
  std::string version;
  std::optional<std::int64_t> auto_at;
  std::optional<std::string> error;  // the last failed install of this version
};

// The policy decision for an offered package: updates first_seen in `saved`
// and gives auto_at and the failure text.
Offer judge_offer(const Release& release, const ReleasePackage& package, const std::string& policy, Saved& saved,
                  std::int64_t now_ms);

// Anti-rollback and the accepted time: throws Rollback when the release is
// older than the last accepted one; otherwise moves last_accepted to it.
void accept_release(const Release& release, Saved& saved);

// The update status's JSON form.
lib::Json status_json(bool supported, const std::string& installed, const std::string& policy,
                      const std::optional<lib::Json>& available, const std::string& status,
                      const std::optional<std::string>& error, std::optional<std::int64_t> last_check,
                      std::optional<std::int64_t> auto_at);

// The path of "update-state.json", making the profile folder; kor::Error.
std::filesystem::path state_path(lib::App& app);

// Emits "update" with the status; failures ignored.
void emit_update(lib::App& app, const lib::Json& status);
// Under the update lock: sets status and error and emits the event.
void set_update_phase(lib::App& app, const std::string& status, const std::optional<std::string>& error);

// The whole check. Throws lib::Fail "not_connected" or the state path's
// error; every later failure is inside the returned status.
lib::Json check(lib::App& app);

}  // namespace kor::update
