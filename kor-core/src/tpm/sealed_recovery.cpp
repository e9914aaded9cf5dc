/*
 * Reads a sealed file and sorts the outcome by the step that fails: no file gives Missing, a read
 * or key failure throws, and content the loaded key cannot open gives Damaged. Moving a damaged
 * file away is a separate call, made after a Damaged result and before a replacement is written at
 * the same path. It renames the file under a time-stamped name and flushes the folder.
 */
#include "tpm/sealed_recovery.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "tpm/sealed.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace kor::devicekey {

namespace fs = std::filesystem;

SealedOpening open_sealed_or_damaged(const fs::path& path) {
  SealedOpening out;
  auto raw = fsx::read_file_if_exists(path);  // a read error other than absence passes through
  if (!raw) return out;
  Bytes content(raw->begin(), raw->end());
  kor::wipe(*raw);
  std::shared_ptr<SecureEnclaveKey> key;
  try {
    key = secrets_key(path);
  } catch (const Error& e) {
    throw e.context("decrypting " + fsx::display(path));
  }
  // With the key at hand, whatever still fails lies in the file's own bytes.
  try {
    out.plaintext = open_with(*key, content);
    out.status = SealedOpening::Opened;
    // Reached once open_with has accepted the content; on content shorter than a tag this start
    // would lie before the buffer.
    out.tag.assign(content.end() - static_cast<std::ptrdiff_t>(kSealedTagSize), content.end());
  } catch (const Error& e) {
    out.status = SealedOpening::Damaged;
    out.damage = e.full();
  }
  return out;
}

namespace {

std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Error aside_error(const fs::path& path, int err) {
  return Error("keeping " + fsx::display(path) + " aside", Error(std::strerror(err)));
}

}  // namespace

fs::path keep_damaged_aside(const fs::path& path) {
  const std::string base = path.filename().string() + ".damaged-" + utc_stamp();
  fs::path aside;
  // The stamp counts whole seconds, so a second copy within the same second collides and gets
  // "-2"; if all 1000 names are taken, the loop gives up with EEXIST.
  for (int n = 1;; ++n) {
    aside = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never replaces an earlier damaged copy.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) throw aside_error(path, errno);
    if (n == 1000) throw aside_error(path, EEXIST);
  }
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The file already bears its new name here, yet a failed flush still throws, because a crash
  // could undo the rename.
  if (fd < 0 || ::fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw aside_error(path, err);
  }
  ::close(fd);
  return aside;
}

}  // namespace kor::devicekey
