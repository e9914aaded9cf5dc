/*
 * Runs a thread that polls two descriptors, the terminal and the read end of a pipe. The poll has
 * no timeout, so stop() writes to the pipe to wake it, then joins the thread.
 */
#include "console_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kor::localserver {

ConsoleReader::ConsoleReader(int fd, Handler on_line) : fd_(fd), on_line_(std::move(on_line)) {
  // Made before the thread starts, because run() polls it from its first pass.
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("the terminal reader cannot make its wake-up pipe");
  thread_ = std::thread([this] { run(); });
}

ConsoleReader::~ConsoleReader() {
  stop();
  close(wake_[0]);
  close(wake_[1]);
}

void ConsoleReader::stop() {
  // Set before the byte is written, so it also ends the loop over lines already buffered. The
  // handler must not call stop(): the thread would join itself.
  stopping_ = true;
  char c = 0;
  while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
}

void ConsoleReader::run() {
  std::string pending;
  char buf[4096];
  while (!stopping_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The terminal ended: a last line without its line feed still counts.
      if (!pending.empty() && !stopping_) on_line_(pending);
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    // One read may hold several lines or part of one: "ab\ncd" hands over "ab" and keeps "cd".
    for (size_t end; !stopping_ && (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      on_line_(line);
    }
  }
}

}  // namespace kor::localserver
