/*
 * Runs the call window's host as a child process and exchanges length-prefixed JSON frames with it
 * over a socket pair. call_host_program() puts the embedded executable into a memory file, start()
 * spawns a host and its reader thread, and read_loop() passes the received bytes through
 * HostFrameReader to on_frame_. Sends may come from several threads, so send() holds write_mutex_
 * for a whole frame. finish() and the destructor set finishing_ before they shut the channel down,
 * which tells read_loop() to drop frames and skip on_end_.
 */
#include "shell/call_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/notice_text.hpp"
#include "util/json.hpp"

extern char** environ;

// The host's executable, linked into the program by the build when it made
// one (weak: absent otherwise).
extern "C" {
extern const unsigned char kor_call_host_image[] __attribute__((weak));
extern const unsigned char kor_call_host_image_end[] __attribute__((weak));
}

namespace kor::lib {

std::string encode_host_frame(const HostFrame& frame) {
  std::string body = kor::json::dump(frame);
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

// taken_ is the offset of the first byte not yet parsed, so a frame split over several reads waits
// in buffer_ for its rest. Once broken_ is set, the frame boundaries are lost and every later call
// returns false.
bool HostFrameReader::feed(const char* data, std::size_t size) {
  if (broken_) return false;
  buffer_.append(data, size);
  for (;;) {
    if (buffer_.size() - taken_ < 4) break;
    // Without the unsigned char step, a length byte of 0x80 or more could be sign-extended and
    // spoil the sum.
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[taken_ + i])); };
    std::size_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    // Checked before the body arrives, so a huge length is refused at once and not buffered for.
    if (n > kMaxHostFrame) {
      broken_ = true;
      return false;
    }
    if (buffer_.size() - taken_ - 4 < n) break;
    HostFrame frame;
    try {
      frame = kor::json::parse_ordered(std::string_view(buffer_).substr(taken_ + 4, n));
    } catch (const std::exception&) {
      broken_ = true;
      return false;
    }
    // The frame callbacks read "t" as a string without testing it again, so they depend on this
    // check.
    if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string()) {
      broken_ = true;
      return false;
    }
    ready_.push_back(std::move(frame));
    taken_ += 4 + n;
  }
  // Parsed bytes go at once when nothing follows them, otherwise only after more than 1 MiB of
  // them, so the tail is not moved for each small frame.
  if (taken_ > 0 && taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
  } else if (taken_ > (1u << 20)) {
    buffer_.erase(0, taken_);
    taken_ = 0;
  }
  return true;
}

std::optional<HostFrame> HostFrameReader::next() {
  if (ready_.empty()) return std::nullopt;
  HostFrame f = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return f;
}

AssetResponse with_policy_in_page(AssetResponse response) {
  if (response.content_type != "text/html") return response;
  std::string policy;
  for (const auto& [name, value] : response.headers)
    if (name == "Content-Security-Policy") policy = value;
  if (policy.empty()) return response;
  std::string page(response.body.begin(), response.body.end());
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_markup(policy) + "\">";
  // Right after the opening <head> tag, before any element that loads a
  // script or a style; a page without one, or with such an element before
  // it, gets it first.
  std::string lower = page;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // 0 is the fallback, the very start of the page. With a 15-character doctype and then a plain
  // head tag, the tag's closing bracket is at 20 and the policy goes in at 21.
  std::size_t at = 0;
  std::size_t head = lower.find("<head");
  bool loads_before_head = false;
  // find() gives npos, the largest value, for what is missing: without a head tag any loader
  // counts as standing before it, and a missing loader never does.
  for (const char* loader : {"<script", "<link", "<style"}) loads_before_head |= lower.find(loader) < head;
  if (!loads_before_head && head != std::string::npos && (head + 5 < lower.size()) &&
      (lower[head + 5] == '>' || lower[head + 5] == ' ')) {
    // A tag with another tag's start inside it is no plain <head> tag.
    std::size_t close = lower.find('>', head);
    if (close != std::string::npos && lower.find('<', head + 1) > close) at = close + 1;
  }
  page.insert(at, meta);
  response.body.assign(page.begin(), page.end());
  return response;
}

std::optional<std::filesystem::path> call_host_program() {
  const unsigned char* image = kor_call_host_image;
  const unsigned char* image_end = kor_call_host_image_end;
  // Without a linked image both weak symbols have a null address.
  if (!image || !image_end || image_end <= image) return std::nullopt;
  // Written once into a sealed anonymous file, which the host is started
  // from by its path in /proc (a descriptor of this process, inherited by
  // the child until its program runs).
  static const std::optional<std::filesystem::path> path = [image, image_end]() -> std::optional<std::filesystem::path> {
    // Runs once per process, and a failure is kept as well: later calls get the same nullopt.
    int fd = memfd_create("korvale-call-host", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::nullopt;
    const unsigned char* at = image;
    while (at < image_end) {
      ssize_t n = write(fd, at, static_cast<std::size_t>(image_end - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        return std::nullopt;
      }
      at += n;
    }
    fchmod(fd, 0500);
    // The seals must follow the last write, since F_SEAL_WRITE refuses further ones; F_SEAL_SEAL
    // then fixes the set.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // A file open for writing cannot be run: a read-only descriptor of it
    // stays, the writable one goes.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Opened anew through /proc, because a duplicate would share the writable open file.
    int opened = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    close(fd);
    if (opened < 0) return std::nullopt;
    // Above the descriptors a child is given (its channel is number 3).
    int ro = fcntl(opened, F_DUPFD_CLOEXEC, 10);
    close(opened);
    if (ro < 0) return std::nullopt;
    // This descriptor has to stay open: the cached path names it for the rest of the process.
    return std::filesystem::path("/proc/self/fd/" + std::to_string(ro));
  }();
  return path;
}

std::optional<std::string> CallHostProcess::start(const std::filesystem::path& program, OnFrame on_frame,
                                                  OnEnd on_end, std::unique_ptr<CallHostProcess>& out) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::string("no socket pair: ") + std::strerror(errno);
  // The child's end goes to descriptor 3; taken above it first so that the
  // copy never lands on itself (which would keep its close-on-exec flag).
  int child_end = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  close(pair[1]);
  if (child_end < 0) {
    close(pair[0]);
    return std::string("no descriptor: ") + std::strerror(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the channel survives into the host as descriptor
  // 3.
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  std::string path = program.string();
  char name[] = "korvale-call-host";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the child's end, or read_loop() would see no end of file when
  // the host exits.
  close(child_end);
  if (rc != 0) {
    close(pair[0]);
    return "the call host did not start: " + std::string(std::strerror(rc));
  }
  std::unique_ptr<CallHostProcess> p(new CallHostProcess());
  p->pid_ = pid;
  p->fd_ = pair[0];
  p->on_frame_ = std::move(on_frame);
  p->on_end_ = std::move(on_end);
  CallHostProcess* raw = p.get();
  // Started last, once the fields it reads are set. A frame can arrive before `out` is assigned,
  // so on_frame must use the process it is handed.
  p->reader_ = std::thread([raw] { raw->read_loop(); });
  out = std::move(p);
  return std::nullopt;
}

void CallHostProcess::read_loop() {
  HostFrameReader reader;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!reader.feed(buf, static_cast<std::size_t>(n))) break;
    while (auto frame = reader.next()) {
      // Leaves the inner loop only: reading goes on, and frames are discarded until the channel
      // closes.
      if (finishing_.load()) break;
      on_frame_(*this, std::move(*frame));
    }
  }
  // A host that breaks the channel has no window any more.
  shutdown(fd_, SHUT_RDWR);
  if (!finishing_.load()) on_end_();
}

bool CallHostProcess::send(const HostFrame& frame) {
  std::string bytes = encode_host_frame(frame);
  std::lock_guard lock(write_mutex_);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would by default end
    // the program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void CallHostProcess::finish(std::unique_ptr<CallHostProcess> host, std::chrono::milliseconds grace) {
  if (!host) return;
  host->finishing_ = true;
  host->send(HostFrame{{"t", "close"}});
  std::thread([host = std::move(host), grace]() mutable {
    // With a grace of 2000 ms the child is polled about 40 times, then gets SIGTERM and up to 40
    // more polls (about 2 s) before SIGKILL. Its pid cannot be reused until waitpid reaps it, so
    // the signals reach the right process.
    auto until = std::chrono::steady_clock::now() + grace;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      ended = waitpid(host->pid_, nullptr, WNOHANG) == host->pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(host->pid_, SIGTERM);
      for (int i = 0; i < 40 && !ended; ++i) {
        ended = waitpid(host->pid_, nullptr, WNOHANG) == host->pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!ended) {
      kill(host->pid_, SIGKILL);
      waitpid(host->pid_, nullptr, 0);
    }
    // The shutdown wakes a reader blocked in read(); the join comes before close() so that the
    // reader never uses a reused descriptor number.
    shutdown(host->fd_, SHUT_RDWR);
    if (host->reader_.joinable()) host->reader_.join();
    close(host->fd_);
    // Leaves the destructor nothing to do when this thread releases the host.
    host->fd_ = -1;
  }).detach();
}

// Joins the reader, so it must not run on the reader thread, for instance from within on_frame_.
CallHostProcess::~CallHostProcess() {
  if (fd_ >= 0) {
    finishing_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
}

}  // namespace kor::lib
