// Launching a program for one measured run: a fresh home (so a fresh
// profile) on the virtual display, in a process group of its own, with a
// small fixed environment rather than the caller's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kor::bench {

struct Launch {
  std::filesystem::path home;
  pid_t pid = -1;

  // Starts `argv` with a new home under the temporary folder; `extra` adds
  // "NAME=value" entries to the environment.
  Launch(const std::vector<std::string>& argv, const std::string& display,
         const std::vector<std::string>& extra = {});
  ~Launch();  // ends the process group and removes the home
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
};

}  // namespace kor::bench
