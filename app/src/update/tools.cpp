/*
 * Starts a program directly and collects its exit code and both output streams in memory. Two
 * pipes carry the streams; the parent closes its write ends, drains both pipes with poll until
 * each reports its end, and only then waits for the child. Waiting first could hang, because a
 * child blocked on a full pipe does not exit.
 */
#include "update/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "update/guard.hpp"
#include "util/error.hpp"

namespace kor::update {

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 actions give it copies
  // as 1 and 2 without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw Error(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers aim into `all` and env_store, so neither may change before posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment({});
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw Error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  ToolResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Once a stream holds 1 MiB, further bytes are read but dropped, so that the child can still
      // finish.
      if (n > 0 && sinks[i]->size() < (1u << 20)) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n <= 0 && !(n < 0 && errno == EINTR)) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream goes on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kor::update
