// The ring tone of an incoming direct call: a synthesised three-second WAV
// file in the user's private runtime folder, played over and over by the
// system's sound player (run by path) until the ring stops or times out.
//
// One ring at a time, process-wide: start() while a ring is on does nothing.
// Each ring has its own generation, so the timeout of an earlier ring never
// stops a later one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace kor::lib::ring {

// The sound player of this build (a setting of the build).
extern const char* const kPlayerPath;

struct Settings {
  std::string player = kPlayerPath;
  std::chrono::milliseconds timeout{50000};
  std::chrono::milliseconds poll{100};
  // Where the ring file goes; empty: private_folder().
  std::filesystem::path folder;
};
// Replaces the settings (tests); rings already on keep theirs.
void configure(Settings settings);
// How long a call rings: the timeout of the settings in force.
std::chrono::milliseconds length();

// Starts a ring unless one is on; true when this call started it.
// `on_stop` runs once when this ring stops (by stop() or its timeout).
bool start(std::function<void()> on_stop = {});
// Ends the ring that is on; false when none was.
bool stop();
bool ringing();
std::uint64_t generation();

// The ring tone: 22050 Hz, 16-bit mono PCM, 3 s, 132344 bytes.
Bytes tone_wav();

// The user's private folder for the ring file: $XDG_RUNTIME_DIR when it is
// an absolute path to a directory of this user that nobody else may enter,
// else "korvale-<uid>" in the temporary folder, made 0700 (refused when it
// exists and is not such a directory). nullopt when neither will do.
std::optional<std::filesystem::path> private_folder();
// Writes `data` as "korvale-ring.wav" in `folder` without following a link
// there; the file's path, or nullopt on failure.
std::optional<std::filesystem::path> write_ring_file(const std::filesystem::path& folder, const Bytes& data);

}  // namespace kor::lib::ring
