#include "messaging/safe_save.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace kor::lib {

namespace {

int create_private(const std::filesystem::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

SafeSave::SafeSave(std::filesystem::path target) : target_(std::move(target)) {
  // The parts of saves that were killed hold decrypted bytes: they go first.
  fsx::remove_stale_writer_files(target_.parent_path(), ".part");
  // A name that is taken (a leftover of a live writer, or a link planted by
  // someone else) is left alone and the next one is tried.
  for (int tries = 0; tries < 8; ++tries) {
    part_ = fsx::unique_writer_sibling(target_, ".part");
    fd_ = create_private(part_);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) throw Error("file_unwritable");
  // Held while the part is open: no other save takes it for a dead one.
  ::flock(fd_, LOCK_EX);
}

SafeSave::~SafeSave() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_) ::unlink(part_.c_str());
}

void SafeSave::write(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw Error("file_unwritable");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void SafeSave::commit() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw Error("file_unwritable");
  rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) throw Error("file_unwritable");
  if (::rename(part_.c_str(), target_.c_str()) != 0) {
    keep_ = true;
    throw Error("file_unwritable");
  }
  keep_ = true;
  // The new name on disk too; a folder that cannot be synced changes nothing.
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kor::lib
