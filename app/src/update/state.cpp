/*
 * Turns the update state into JSON and back, keeps it in a file that several processes share, and
 * appends time-stamped lines to a log beside it. Loading, storing and updating go through one
 * locked descriptor: the lock is taken before the first byte is read or written and ends when the
 * descriptor closes on return. An update reads, changes and rewrites under a single exclusive
 * lock. File errors end in an empty state or a skipped write, not in an exception. The log takes
 * no lock and relies on one append per line.
 */
#include "update/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "state/config.hpp"
#include "util/json.hpp"

namespace kor::update {

namespace fs = std::filesystem;

namespace {

// An open file descriptor holding an flock until it is closed.
class LockedFile {
 public:
  // After construction either the lock is held or fd_ is -1, so callers need to test only fd().
  // flock blocks until the other holder lets go, and a signal can interrupt that wait, hence the
  // retry on EINTR.
  LockedFile(const fs::path& p, int flags, int op) {
    fd_ = ::open(p.c_str(), flags | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, op) != 0) {
        if (errno != EINTR) {
          ::close(fd_);
          fd_ = -1;
          break;
        }
      }
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and drop the lock while the other object
  // still counts on it.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

  // Reads from offset 0 to the end of the file. nullopt means a read error or more than 1 MiB,
  // which the callers turn into the empty state.
  std::optional<std::string> read_all() const {
    std::string out;
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::nullopt;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > (1u << 20)) return std::nullopt;  // no state file is this large
    }
    return out;
  }
  // Truncating first keeps the tail of a longer old text from staying behind a shorter new one.
  // pwrite carries its own offset, so the position that read_all left does not matter, and a
  // partial write goes on from off.
  void write_whole(const std::string& data) const {
    if (::ftruncate(fd_, 0) != 0) return;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + off, data.size() - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::fsync(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string saved_json(const Saved& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["last_accepted"] = s.last_accepted ? json::OrderedJson(*s.last_accepted) : json::OrderedJson(nullptr);
  if (s.first_seen)
    j["first_seen"] = json::OrderedJson::array({s.first_seen->first, s.first_seen->second});
  else
    j["first_seen"] = nullptr;
  if (s.failed) {
    json::OrderedJson f = json::OrderedJson::object();
    f["version"] = s.failed->version;
    f["at"] = s.failed->at;
    f["error"] = s.failed->error;
    j["failed"] = f;
  } else {
    j["failed"] = nullptr;
  }
  return json::dump(j);
}

// A missing member and a null one both stay unset, but a single member of the wrong type discards
// the whole state, valid members included. Unknown members are ignored.
Saved parse_saved(std::string_view text) {
  try {
    json::Json j = json::parse(text);
    if (!j.is_object()) return {};
    Saved s;
    auto int64 = [](const json::Json& v) -> std::optional<std::int64_t> {
      if (v.is_number_integer()) {
        // 9223372036854775808 fits only the unsigned form and would turn negative in the
        // conversion below, so it is refused.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return v.get<std::int64_t>();
      }
      return std::nullopt;
    };
    if (auto it = j.find("last_accepted"); it != j.end() && !it->is_null()) {
      auto v = int64(*it);
      if (!v) return {};
      s.last_accepted = *v;
    }
    if (auto it = j.find("first_seen"); it != j.end() && !it->is_null()) {
      if (!it->is_array() || it->size() != 2 || !(*it)[0].is_string()) return {};
      auto at = int64((*it)[1]);
      if (!at) return {};
      s.first_seen = std::make_pair((*it)[0].get<std::string>(), *at);
    }
    if (auto it = j.find("failed"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return {};
      auto v = it->find("version");
      auto a = it->find("at");
      auto e = it->find("error");
      // The end checks come first because an end iterator must not be dereferenced by the type
      // checks.
      if (v == it->end() || a == it->end() || e == it->end() || !v->is_string() || !e->is_string()) return {};
      auto at = int64(*a);
      if (!at) return {};
      s.failed = Failure{v->get<std::string>(), *at, e->get<std::string>()};
    }
    return s;
  } catch (const std::exception&) {
    return {};
  }
}

// There is no O_CREAT, so a missing file stays missing. The shared lock admits several readers
// together and keeps writers out.
Saved load_saved(const fs::path& state_path) {
  LockedFile f(state_path, O_RDONLY, LOCK_SH);
  if (f.fd() < 0) return {};
  auto text = f.read_all();
  return text ? parse_saved(*text) : Saved{};
}

void store_saved(const Saved& s, const fs::path& state_path) {
  // O_TRUNC must not be added here: open would empty the file before the lock is held, while a
  // reader may be in the middle of it. write_whole truncates under the lock.
  LockedFile f(state_path, O_RDWR | O_CREAT, LOCK_EX);
  if (f.fd() < 0) return;
  f.write_whole(saved_json(s));
}

// `change` runs with the exclusive lock held, so it must not call load_saved, store_saved or
// update_saved on the same path: they open the file anew, and flock would then wait for the lock
// held here. When the file cannot be opened, `change` is not called at all.
void update_saved(const fs::path& state_path, const std::function<void(Saved&)>& change) {
  LockedFile f(state_path, O_RDWR | O_CREAT, LOCK_EX);
  if (f.fd() < 0) return;
  auto text = f.read_all();
  Saved s = text ? parse_saved(*text) : Saved{};
  change(s);
  f.write_whole(saved_json(s));
}

std::string log_time(std::int64_t ns) {
  // Rounds down, so that frac stays within 0 to 999999999 before 1970 as well: ns = -1 gives secs
  // = -1 and frac = 999999999.
  std::int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  std::int64_t frac = ns - secs * 1000000000;
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  // z counts days from 1 March of year 0, which puts the leap day last in its year; an era is 400
  // years, or 146097 days. For 1970-01-01: z = 719468, era = 4, doe = 135080, yoe = 369, y = 1969,
  // doy = 306, mp = 10, d = 1, m = 1, and the step for January and February raises y to 1970.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // Nanoseconds within the second: below 10^9, nine digits.
  char fracbuf[16];
  std::snprintf(fracbuf, sizeof fracbuf, "%09" PRIu32, static_cast<std::uint32_t>(frac));
  // Trailing zeros go, but one digit stays: 250000000 becomes 25, and 000000000 becomes 0.
  std::string f = fracbuf;
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %lld:%02lld:%02lld.%s +00:00:00", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60), f.c_str());
  return buf;
}

void log_as(const fs::path& state_path, std::string_view version, std::string_view text) {
  fs::path dir = state_path.parent_path();
  fs::path path = dir / kLogFile;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A log that does not exist yet sets ec and skips the move. The rename replaces an older
  // update.log.1; if it fails, the line goes to the large log.
  if (!ec && size > kLogRotateBytes) fs::rename(path, dir / kOldLogFile, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = log_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  line += " ";
  line += version;
  line += " ";
  line += text;
  line += "\n";
  // One write, so lines of the guard and the application never mix.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

void log(const fs::path& state_path, std::string_view text) { log_as(state_path, lib::app_version(), text); }

}  // namespace kor::update
