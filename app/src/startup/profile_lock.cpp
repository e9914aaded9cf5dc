/*
 * Takes an exclusive, non-waiting flock on a file in the data folder and reports the outcome as a
 * state, with a reason when the file could not be made or locked.
 */
#include "startup/profile_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.hpp"

namespace kor::lib {

ProfileLock take_profile_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  fsx::create_private_directories(data_dir, ec);
  if (ec) return {ProfileLockState::unusable, "creating " + fsx::display(data_dir) + ": " + ec.message()};
  const auto path = data_dir / "korvale.lock";
  // Without O_CLOEXEC, a started program would inherit the descriptor and could keep the lock
  // beyond this process's end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {ProfileLockState::unusable, "opening " + fsx::display(path) + ": " + std::strerror(errno)};
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return {ProfileLockState::held, ""};  // the descriptor stays open: the lock lives with the process
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return {ProfileLockState::taken, ""};
  return {ProfileLockState::unusable, "locking " + fsx::display(path) + ": " + std::strerror(err)};
}

}  // namespace kor::lib
