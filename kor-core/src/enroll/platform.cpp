/*
 * Describes this machine for the enrollment request: the processor and key storage are fixed when
 * the program is built, while the system version is asked for at run time.
 */
#include "enroll/platform.hpp"

#include <sys/utsname.h>

#ifdef __APPLE__
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/utf8.hpp"
extern char** environ;
#endif

namespace kor::enroll {

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  // Text of white space alone has no first character to keep and returns early, before the
  // positions are used in substr.
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

#ifdef __APPLE__
// Standard output of `sw_vers -productVersion`; empty when it cannot run.
std::string product_version() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char arg0[] = "sw_vers";
  char arg1[] = "-productVersion";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sw_vers", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to close its own write end; otherwise the read loop below would never see the
  // end of the output.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    // Collects the finished child so that it does not stay a zombie. Reading comes first, because
    // a child facing a full pipe would never exit.
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return trim(utf8::lossy(out));
}
#endif

}  // namespace

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string platform_os() {
#ifdef __APPLE__
  return "macOS " + product_version() + " " + build_arch();
#else
  struct utsname u {};
  // The release stays empty between two spaces, as in "Linux  x86_64".
  if (uname(&u) != 0) return std::string("Linux  ") + build_arch();
  return trim(u.sysname) + " " + trim(u.release) + " " + build_arch();
#endif
}

std::string key_storage_name() {
#ifdef __APPLE__
  return "secure-enclave";
#else
  return "file";
#endif
}

}  // namespace kor::enroll
