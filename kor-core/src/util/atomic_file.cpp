/*
 * Replaces whole files through temporary siblings, cleans up after writers that died, makes
 * private folders and reads files whole. replace_file first sweeps stale temporaries, then hands a
 * fresh name to write_atomic, which writes, flushes and renames. The sweep and the writers share
 * two conventions: the pid and counter in the file name, and an flock held while writing. A change
 * to the name form has to be made both where names are built and in writer_of, which parses them.
 */
#include "util/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"

namespace kor::fsx {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return p.string(); }

fs::path tmp_sibling(const fs::path& target) {
  fs::path t = target;
  t.replace_extension("tmp");
  return t;
}

fs::path unique_tmp_sibling(const fs::path& target) {
  // The pid separates processes and the counter separates threads and calls within one: the first
  // call in process 812 for "messages.json" gives "messages.812-1.tmp".
  static std::atomic<unsigned long> counter{0};
  fs::path t = target;
  std::string stem = target.stem().string();
  t.replace_filename(stem + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp");
  return t;
}

static Error os_error(const std::string& what, const fs::path& p, int err) {
  return Error(what + " " + display(p), Error(std::strerror(err)));
}

namespace {

// Flushes a folder's entries (a rename in it) to disk. File systems that
// cannot sync a folder say EINVAL; there is nothing more to do on those.
int sync_folder(const fs::path& dir) {
  // A target given as a bare file name has an empty parent path, which stands for the current
  // folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  ::close(fd);
  return err;
}

// The pid of a "<stem>.<pid>-<n><suffix>" name (any stem when `stem` is
// null), or 0 when the name has another form.
pid_t writer_of(std::string_view name, const std::string* stem, std::string_view suffix) {
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return 0;
  name.remove_suffix(suffix.size());
  // Searching from the right lets the stem hold dots itself: "a.b.812-3" splits into "a.b" and
  // "812-3".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  if (stem && name.substr(0, dot) != *stem) return 0;
  std::string_view mid = name.substr(dot + 1);
  size_t dash = mid.find('-');
  // At most nine digits are taken for the pid, so the largest value, 999999999, fits a 32-bit
  // pid_t.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == mid.size() || dash > 9) return 0;
  for (size_t i = 0; i < mid.size(); ++i)
    if (i != dash && (mid[i] < '0' || mid[i] > '9')) return 0;
  long pid = 0;
  for (char c : mid.substr(0, dash)) pid = pid * 10 + (c - '0');
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests the pid. A process of another user fails with EPERM,
// which still means it exists; only ESRCH counts as gone.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

namespace {

void remove_stale(const fs::path& dir, const std::string* stem, std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    pid_t pid = writer_of(p.filename().string(), stem, suffix);
    // The check for 0 also matters to kill(), where pid 0 would mean the caller's own process
    // group.
    if (pid <= 0 || pid == ::getpid() || process_exists(pid)) continue;
    // A writer holds its file locked until it is done; one we can lock is
    // not being written (this also covers a writer whose pid we cannot
    // see, in another pid namespace).
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW makes a symbolic link fail here, so it is skipped, and O_NONBLOCK keeps a FIFO
    // with a matching name from stalling the sweep.
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(p.c_str());
    ::close(fd);
  }
}

}  // namespace

void remove_stale_tmp_siblings(const fs::path& target) {
  const std::string stem = target.stem().string();
  remove_stale(target.parent_path(), &stem, ".tmp");
}

void remove_stale_writer_files(const fs::path& dir, std::string_view suffix) { remove_stale(dir, nullptr, suffix); }

fs::path unique_writer_sibling(const fs::path& target, std::string_view suffix) {
  static std::atomic<unsigned long> counter{0};
  fs::path t = target;
  // Appends to the full name instead of replacing the extension, so "photo.jpg" and "photo.png"
  // keep distinct siblings.
  t += "." + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  t += suffix;
  return t;
}

namespace {

void make_missing_folders(const fs::path& dir, std::error_code& ec) {
  struct stat st {};
  // Anything found at the path ends the recursion, even a plain file; create_private_directories
  // checks the type of the last one.
  if (::stat(dir.c_str(), &st) == 0) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    make_missing_folders(dir.parent_path(), ec);
    if (ec) return;
  }
  // EEXIST is no failure: another thread or process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
}

}  // namespace

void create_private_directories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // Resolves "." and ".." in the text first, so "a/../b" makes only "b" and no folder "a".
  const fs::path folder = dir.lexically_normal();
  make_missing_folders(folder, ec);
  if (ec) return;
  // 077 covers the group and other bits: 0755 leaves 055 and leads to a chmod, 0700 leaves 0 and
  // does not. A folder owned by someone else is accepted with the mode it has.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  } else if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
    ec.assign(errno, std::generic_category());
  }
}

void replace_file(const fs::path& target, std::string_view data, mode_t mode) {
  remove_stale_tmp_siblings(target);
  write_atomic(target, data, mode, unique_tmp_sibling(target));
}

void write_atomic(const fs::path& target, std::string_view data, mode_t mode, const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw os_error("writing", tmp, errno);
  // Held until the file is renamed: remove_stale_tmp_siblings leaves it be.
  ::flock(fd, LOCK_EX);
  const char* p = data.data();
  size_t left = data.size();
  // write() may take only part of the data, so the loop advances by what was taken and retries
  // when a signal interrupts it.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw os_error("writing", tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode given to open, and a file that already existed kept its
  // old one; this sets exactly `mode`.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error("chmod", tmp, err);
  }
  // The data must be on disk before the rename, or a power cut could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error("writing", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error("writing", target, err);
  }
  ::close(fd);
  // The temporary name is gone by now, so a failure here has nothing to remove.
  if (int err = sync_folder(target.parent_path())) throw os_error("writing", target, err);
}

std::string read_file(const fs::path& p) {
  auto s = read_file_if_exists(p);
  if (!s) throw os_error("reading", p, ENOENT);
  return std::move(*s);
}

std::optional<std::string> read_file_if_exists(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw os_error("reading", p, errno);
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw os_error("reading", p, err);
    }
    if (n == 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

}  // namespace kor::fsx
