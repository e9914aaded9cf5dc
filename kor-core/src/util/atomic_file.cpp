#include "util/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
  static std::atomic<unsigned long> counter{0};
  fs::path t = target;
  std::string stem = target.stem().string();
  t.replace_filename(stem + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp");
  return t;
}

static Error os_error(const std::string& what, const fs::path& p, int err) {
  return Error(what + " " + display(p), Error(std::strerror(err)));
}

void write_atomic(const fs::path& target, std::string_view data, mode_t mode, const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw os_error("writing", tmp, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw os_error("writing", tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error("chmod", tmp, err);
  }
  int sync_err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && sync_err == 0) sync_err = errno;
  if (sync_err != 0) {
    ::unlink(tmp.c_str());
    throw os_error("writing", tmp, sync_err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw os_error("writing", target, err);
  }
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
