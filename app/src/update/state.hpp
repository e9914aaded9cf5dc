// What the self-update keeps on disk beside the profile: "update-state.json"
// (anti-rollback time, when the offered version was first seen, the last
// failed install) and "update.log" (one line per step, for support staff).
//
// The application and the update guard are separate processes that both
// rewrite the state file, so every read and write of it holds an advisory
// lock on the file: a reader never sees half a write, and update_saved's
// read-modify-write cycles never interleave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kor::update {

struct Failure {
  std::string version;
  std::int64_t at = 0;  // ms since 1970
  std::string error;
  bool operator==(const Failure&) const = default;
};

struct Saved {
  std::optional<std::int64_t> last_accepted;  // whole seconds since 1970
  std::optional<std::pair<std::string, std::int64_t>> first_seen;
  std::optional<Failure> failed;
  bool operator==(const Saved&) const = default;
};

inline constexpr const char* kStateFile = "update-state.json";
inline constexpr const char* kLogFile = "update.log";
inline constexpr const char* kOldLogFile = "update.log.1";
inline constexpr const char* kMarkerFile = "update-ok";
inline constexpr std::uintmax_t kLogRotateBytes = 262144;

// The JSON form ({"last_accepted":..,"first_seen":..,"failed":..}) and its
// reader; parse_saved gives the empty Saved for anything it does not accept.
std::string saved_json(const Saved& s);
Saved parse_saved(std::string_view text);

// Never fails: a missing or damaged file reads as the empty Saved.
Saved load_saved(const std::filesystem::path& state_path);
// Writes the whole file under the lock; failures are ignored.
void store_saved(const Saved& s, const std::filesystem::path& state_path);
// Loads, changes and stores under one lock, so no other writer's change
// made in between is lost.
void update_saved(const std::filesystem::path& state_path, const std::function<void(Saved&)>& change);

// Appends "<time> <version> <text>" to update.log beside the state file,
// moving a log above 262144 bytes to update.log.1 first. Never fails.
void log(const std::filesystem::path& state_path, std::string_view text);
// The same with the version of the writer given (tests).
void log_as(const std::filesystem::path& state_path, std::string_view version, std::string_view text);
// "2025-03-01 9:05:07.25 +00:00:00" for a time in ns since 1970.
std::string log_time(std::int64_t ns_since_1970);

}  // namespace kor::update
