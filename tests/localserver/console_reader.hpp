// The local server's terminal as a stoppable reader: its lines go, one at a
// time, to a handler on a thread of the reader's own, until the terminal ends
// or the reader is stopped. Stopping waits for a line being handled and drops
// the lines typed after it, so nothing the handler uses is touched once the
// reader is gone.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kor::localserver {

class ConsoleReader {
 public:
  using Handler = std::function<void(const std::string& line)>;

  // Reads `fd` (left open) until its end, a read error or stop().
  ConsoleReader(int fd, Handler on_line);
  ~ConsoleReader();
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

  // Ends the reading and waits for the thread; a line being handled finishes
  // first. Safe to call more than once.
  void stop();

 private:
  void run();

  int fd_;
  Handler on_line_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kor::localserver
