/*
 * Opens all streams as non-blocking sockets and drives them from one poll loop, which sends what
 * each socket takes and compares what returns with the same pattern generator. Each stream ends up
 * as intact, failed or, when the limit passes, unfinished, so the three counts add up to the
 * number of streams. The loop runs while streams are open and the limit has not passed.
 */
#include "echo_streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pattern.hpp"

namespace kor::testnet {
namespace {

struct Stream {
  int fd = -1;
  std::size_t sent = 0, received = 0;
  bool connected = false, write_done = false, done = false;
  std::uint64_t offset = 0;  // where this stream's pattern starts
};

}  // namespace

EchoRun run_echo_streams(const sockaddr* to, socklen_t len, int count, std::size_t bytes,
                         std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  EchoRun run;
  auto start = Clock::now();
  auto deadline = start + limit;
  std::vector<Stream> streams(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Stream& s = streams[i];
    // Each stream starts at its own place in the pattern, stream 3 at 3000009, so that bytes
    // crossed between streams can show as a mismatch.
    s.offset = static_cast<std::uint64_t>(i) * 1000003;
    s.fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0 || (::connect(s.fd, to, len) != 0 && errno != EINPROGRESS)) {
      s.done = true;
      ++run.failed;
    }
  }
  std::vector<std::uint8_t> out(1 << 16), in(1 << 16), want(1 << 16);
  std::vector<pollfd> pfds;
  // Finished streams are not polled, so index maps a place in pfds back to its stream.
  std::vector<std::size_t> index;
  int open = count - run.failed;
  while (open > 0 && Clock::now() < deadline) {
    pfds.clear();
    index.clear();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      Stream& s = streams[i];
      if (s.done) continue;
      short ev = POLLIN;
      // A socket whose sending side is shut stays writable, so asking for POLLOUT any longer would
      // make poll return at once.
      if (!s.write_done) ev |= POLLOUT;
      pfds.push_back({s.fd, ev, 0});
      index.push_back(i);
    }
    if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      Stream& s = streams[index[k]];
      short re = pfds[k].revents;
      if (!re) continue;
      auto fail = [&] {
        s.done = true;
        ++run.failed;
        --open;
      };
      if ((re & POLLOUT) && !s.write_done) {
        std::size_t n = std::min(out.size(), bytes - s.sent);
        fill_pattern(out.data(), s.offset + s.sent, n);
        ssize_t w = ::send(s.fd, out.data(), n, MSG_NOSIGNAL);
        if (w > 0) s.sent += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINPROGRESS) {
          fail();
          continue;
        }
        // Shutting the sending side tells the echo service that no more comes; its own close then
        // arrives as the zero-length read below.
        if (s.sent == bytes) {
          ::shutdown(s.fd, SHUT_WR);
          s.write_done = true;
        }
      }
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(s.fd, in.data(), in.size(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EINPROGRESS)) continue;
        if (r < 0) {
          fail();
          continue;
        }
        if (r == 0) {
          s.done = true;
          --open;
          if (s.received == bytes && s.write_done) ++run.intact;
          else ++run.failed;
          continue;
        }
        fill_pattern(want.data(), s.offset + s.received, static_cast<std::size_t>(r));
        // The length is checked as well, so surplus bytes fail even when they continue the
        // pattern.
        if (s.received + static_cast<std::size_t>(r) > bytes ||
            !std::equal(in.begin(), in.begin() + r, want.begin())) {
          fail();
          continue;
        }
        s.received += static_cast<std::size_t>(r);
      }
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& s : streams) {
    if (!s.done) ++run.unfinished;
    if (s.fd >= 0) ::close(s.fd);
  }
  return run;
}

}  // namespace kor::testnet
