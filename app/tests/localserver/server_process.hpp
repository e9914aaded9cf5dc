// kor-local-server in a process of its own: its terminal is a pipe the test
// types into, its output a log file the test waits on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kor::test {

class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, std::filesystem::path log) : log_(std::move(log)) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in[0], 0);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string output() const {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Types a line into the server's terminal; the answer is looked for from
  // here on.
  void type(const std::string& line) {
    from_ = output().size();
    std::string text = line + "\n";
    if (in_ >= 0) (void)!write(in_, text.data(), text.size());
  }

  // The first match of `re` in what the server printed since the last line
  // typed; empty when none comes within `limit`.
  std::smatch wait_for(const std::string& re, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::regex pattern(re);
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      text_ = output();
      if (text_.size() < from_) from_ = 0;
      std::smatch m;
      if (std::regex_search(text_.cbegin() + static_cast<long>(from_), text_.cend(), m, pattern)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return {};
  }

  // Sends `sig` to the server alone, its terminal left open.
  void signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  // The wait status once the server has ended, or nullopt while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    return status;
  }

  // Ctrl-C, as a person stops it (the server cleans up its namespace);
  // killed when it does not end in time. True when it ended by itself.
  bool stop() {
    if (pid_ <= 0) return true;
    if (in_ >= 0) close(in_);
    in_ = -1;
    kill(pid_, SIGINT);
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      int status = 0;
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ended;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int in_ = -1;
  size_t from_ = 0;
  std::string text_;  // what the last match refers into
};

}  // namespace kor::test
