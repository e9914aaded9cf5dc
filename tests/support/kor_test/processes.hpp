// Test helpers for files shared between processes: writers in child
// processes of their own, started at once, and a writer killed mid-write.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kor::test {

// Forks one child per writer; the children start together and each calls
// its writer `rounds` times (false or an exception ends it as a failure),
// while `check` runs here over and over until every child has ended.
// Returns the number of children that failed.
inline int race_processes(const std::vector<std::function<bool()>>& writers, int rounds,
                          const std::function<void()>& check) {
  int gate[2];
  if (::pipe(gate) != 0) return -1;
  std::vector<pid_t> children;
  for (const auto& writer : writers) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }
      int status = 0;
      try {
        for (int i = 0; i < rounds && status == 0; ++i)
          if (!writer()) status = 1;
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  int failed = static_cast<int>(writers.size() - children.size());
  while (!children.empty()) {
    check();
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }
  return failed;
}

// What a writer killed while writing leaves behind: a child creates `tmp`
// (named by `name_tmp` in the child, so with the child's pid), writes part
// of its bytes and is killed. Returns the temporary's path.
inline std::filesystem::path killed_writer(const std::function<std::filesystem::path()>& name_tmp) {
  int report[2];
  if (::pipe(report) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string path = name_tmp().string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string half(65536, 'x');
    if (fd >= 0 && ::write(fd, half.data(), half.size()) > 0 &&
        ::write(report[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()))
      ::raise(SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  std::string path;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    path.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status)) return {};
  return path;
}

}  // namespace kor::test
