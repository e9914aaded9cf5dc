// One running program per profile: an advisory lock (flock) on the file
// "korvale.lock" in the profile's data folder, taken at start-up before
// anything of the profile is read or written, and held until the process
// ends. Two programs writing the same sealed stores would lose data.
#pragma once

#include <filesystem>
#include <string>

namespace kor::lib {

enum class ProfileLockState {
  held,      // this process holds the lock now, until it ends
  taken,     // another running program holds it
  unusable,  // the lock file cannot be made or locked (error has the reason)
};

struct ProfileLock {
  ProfileLockState state = ProfileLockState::unusable;
  std::string error;
};

// Takes the lock of the profile whose data folder is `data_dir` (made when
// missing) without waiting. On success its descriptor stays open (and
// closed in programs this process starts) for the rest of the process.
ProfileLock take_profile_lock(const std::filesystem::path& data_dir);

}  // namespace kor::lib
