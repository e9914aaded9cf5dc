// The update guard and the start confirmation.
//
// The guard runs as its own process (korvale --update-guard pid version
// state-file bundle): it waits for the installing process to end, starts
// the new version with KORVALE_UPDATE_MARKER naming the marker file, and
// waits for the new version to create it. Without a confirmation it puts
// the previous version back, records the failure and starts it again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kor::update {

inline constexpr const char* kMarkerVariable = "KORVALE_UPDATE_MARKER";

struct GuardTimes {
  std::chrono::milliseconds exit_wait{60000};
  std::chrono::milliseconds exit_poll{200};
  std::chrono::milliseconds confirm_wait{120000};
  std::chrono::milliseconds confirm_poll{500};
};

// The exit code: 0 confirmed, 1 previous version put back, 2 unusable
// arguments (a process id that is not a positive 32-bit number included).
int guard(const std::vector<std::string>& args, const GuardTimes& times = {});

// Takes KORVALE_UPDATE_MARKER out of this process's environment (so no
// child inherits it) and keeps its value for write_marker. The entry point
// calls it first.
void take_marker_variable();
// Writes the running version to the marker once per process, if the
// variable was set; later calls do nothing.
void write_marker();

// This process's environment without KORVALE_UPDATE_MARKER, plus `extra`
// ("NAME=value" entries).
std::vector<std::string> child_environment(const std::vector<std::string>& extra);

// "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace kor::update
