/*
 * Rings by writing a computed tone to a WAV file and having a child process play it over and over.
 * g_ringing lets one ring on at a time, and each ring gets a generation number that its detached
 * player and timeout threads compare with the current one. stop raises the number, which makes
 * both threads give up, and runs the stop action handed to start. A ring without a usable file or
 * player is silent but still lasts until stop or its timeout.
 */
#include "messaging/ring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <algorithm>

extern char** environ;

namespace kor::lib::ring {

namespace {

// Changed by exchange, so of several calls to start or stop at the same moment only one goes
// ahead.
std::atomic<bool> g_ringing{false};
std::mutex g_mu;  // guards the generation, the stop action and the settings
std::uint64_t g_generation = 0;
std::function<void()> g_on_stop;
// Hands out a reference to shared state, so callers hold g_mu while they use it.
Settings& settings() {
  static Settings s;
  return s;
}

Settings current_settings() {
  std::lock_guard lock(g_mu);
  return settings();
}

// Low byte first, as WAV requires: 22050 is 0x5622 and is stored as 22 56.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
// Copies exactly four characters, which is why "fmt " carries a trailing space.
void put_text(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }

// A directory that only this user may enter: no link, ours, no group or
// other permissions.
bool is_private_dir(const std::filesystem::path& p) {
  struct stat st {};
  // Mode 0700 passes; 0750 leaves 050 under the mask and fails.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

pid_t spawn_player(const std::string& player, const std::filesystem::path& file) {
  // Copies, because argv needs writable characters. posix_spawn does not search PATH, so the
  // player must be given as a path.
  std::string prog = player, arg = file.string();
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Whether the ring of `generation` is still on.
bool rings(std::uint64_t generation) {
  std::lock_guard lock(g_mu);
  return g_generation == generation;
}

// Plays the file over and over while the ring of `generation` is on. Each
// run starts under the lock, so none starts once stop() has returned, and
// a later ring never finds the player of an earlier one still going.
void player(std::filesystem::path file, Settings s, std::uint64_t generation) {
  for (;;) {
    pid_t pid;
    {
      std::lock_guard lock(g_mu);
      if (g_generation != generation) return;
      pid = spawn_player(s.player, file);
    }
    if (pid < 0) return;
    int status = 0;
    for (;;) {
      std::this_thread::sleep_for(s.poll);
      // Killed and then reaped, so no zombie stays behind. The poll length sets how soon a stop
      // reaches the child.
      if (!rings(generation)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    // A player that failed would fail again: the ring goes on silently.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
  }
}

void timeout(std::uint64_t generation, std::chrono::milliseconds after) {
  std::this_thread::sleep_for(after);
  bool same;
  {
    std::lock_guard lock(g_mu);
    same = g_generation == generation;
  }
  // Called with the lock released: stop takes g_mu itself, and locking a std::mutex twice on one
  // thread is undefined. After an earlier stop the generation differs and nothing happens.
  if (same) stop();
}

}  // namespace

void configure(Settings s) {
  std::lock_guard lock(g_mu);
  settings() = std::move(s);
}

std::chrono::milliseconds length() { return current_settings().timeout; }

bool ringing() { return g_ringing.load(); }

std::uint64_t generation() {
  std::lock_guard lock(g_mu);
  return g_generation;
}

bool start(std::function<void()> on_stop) {
  if (g_ringing.exchange(true)) return false;
  std::uint64_t g;
  {
    std::lock_guard lock(g_mu);
    g = ++g_generation;
    g_on_stop = std::move(on_stop);
  }
  Settings s = current_settings();
  std::optional<std::filesystem::path> folder = s.folder.empty() ? private_folder() : std::optional(s.folder);
  std::optional<std::filesystem::path> file;
  // Without a folder or file no player starts, yet the ring counts as on and start still answers
  // true.
  if (folder) file = write_ring_file(*folder, tone_wav());
  if (file) std::thread(player, *file, s, g).detach();
  std::thread(timeout, g, s.timeout).detach();
  return true;
}

bool stop() {
  if (!g_ringing.exchange(false)) return false;
  std::function<void()> on_stop;
  {
    std::lock_guard lock(g_mu);
    ++g_generation;
    on_stop = std::exchange(g_on_stop, {});
  }
  // Runs outside the lock, so the action may call back into this module. It runs on the caller's
  // thread, which is the timeout thread when the ring runs out.
  if (on_stop) on_stop();
  return true;
}

Bytes tone_wav() {
  constexpr int kRate = 22050;
  // Three seconds at 22050 samples a second.
  constexpr int kSamples = 66150;
  std::vector<float> buf(kSamples, 0.0f);
  struct Note {
    float freq, start;
  };
  const Note notes[] = {{659.25f, 0.00f}, {830.61f, 0.14f}, {987.77f, 0.28f},
                        {1318.51f, 0.42f}, {987.77f, 0.90f}, {1318.51f, 1.04f}};
  struct Partial {
    float mult, amp, decay;
  };
  const Partial partials[] = {{1.0f, 1.0f, 0.9f}, {4.0f, 0.18f, 0.25f}};
  for (const Note& n : notes) {
    const int start = static_cast<int>(n.start * static_cast<float>(kRate));
    const int remaining = kSamples - start;
    const float omega = n.freq * 6.2831855f;
    for (const Partial& p : partials) {
      // The minimum keeps writes inside the buffer if a note is moved later or made longer; the
      // present ones all fit. The first partial lasts 0.95 s, or 20947 samples.
      const int n_samples = std::min(remaining, static_cast<int>((p.decay + 0.05f) * static_cast<float>(kRate)));
      for (int j = 0; j < n_samples; ++j) {
        const float t = static_cast<float>(j) / static_cast<float>(kRate);
        const float attack = std::min(t / 0.012f, 1.0f);
        // The 12 ms rise avoids a click at the start. At t = decay the factor is e^-9.2, about
        // 0.0001, so cutting off 0.05 s later is not heard.
        const float env = std::exp(t * -9.2f / p.decay) * attack * p.amp;
        buf[static_cast<size_t>(start + j)] += std::sin(t * p.mult * omega) * env;
      }
    }
  }
  // An echo after 0.18 s, added in place so that echoes echo again. The index wraps: sample 0
  // reads sample 62181, which carries the tail into the start of the next repeat.
  constexpr int kEcho = 3969;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kSamples; ++i)
      buf[static_cast<size_t>(i)] += 0.22f * buf[static_cast<size_t>((i - kEcho + kSamples) % kSamples)];
  float peak = 0.0f;
  for (float v : buf)
    if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
  // The floor avoids a division by zero should the buffer be silent.
  peak = std::max(peak, 0.000001f);

  const std::uint32_t data_size = kSamples * 2;
  Bytes out;
  out.reserve(44 + data_size);
  put_text(out, "RIFF");
  // The size leaves out the first eight bytes of the 44-byte header: 36 + 132300 = 132336.
  put32(out, 36 + data_size);
  put_text(out, "WAVE");
  put_text(out, "fmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  put_text(out, "data");
  put32(out, data_size);
  for (float v : buf) {
    // Scales the loudest sample to about 10485, a third of full range, whatever the notes add up
    // to.
    float x = std::clamp(v / peak * 0.32f * 32767.0f, -32768.0f, 32767.0f);
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)));
  }
  return out;
}

std::optional<std::filesystem::path> private_folder() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/' && is_private_dir(rt))
    return std::filesystem::path(rt);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::filesystem::path own = tmp / ("korvale-" + std::to_string(::geteuid()));
  // A folder that exists already is accepted here, so the check below has to decide whether it is
  // ours and private.
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_private_dir(own)) return std::nullopt;
  return own;
}

std::optional<std::filesystem::path> write_ring_file(const std::filesystem::path& folder, const Bytes& data) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  // Opened relative to the folder's descriptor, so the path is not resolved again. O_NOFOLLOW
  // refuses a link under this name, and O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::openat(dir, "korvale-ring.wav", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Emptied last, once it is known to be our own regular file; O_TRUNC at the open would act
  // before these checks.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::ftruncate(fd, 0) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is repeated, and a short one goes on from where it ended.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::nullopt;
  return folder / "korvale-ring.wav";
}

}  // namespace kor::lib::ring
