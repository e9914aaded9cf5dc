/*
 * Keeps a journal of separately sealed entries, each stored as a four-byte big-endian length
 * followed by a sealed blob. Appending seals the entry first, then adds the whole frame at the end
 * of the file and, if asked, flushes it to disk. Reading walks the frames from the start and stops
 * at the first one that is incomplete or does not open. The tag reader fetches only the last bytes
 * of a file, which tell one sealing from another without decrypting.
 */
#include "tpm/sealed_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace kor::devicekey {

namespace {

[[noreturn]] void write_failed(const std::filesystem::path& path, int err) {
  throw Error("writing " + fsx::display(path), Error(std::strerror(err)));
}

// Makes the new name `path` durable: its folder flushed. File systems that
// cannot flush a folder say EINVAL; there is nothing more to do on those.
void flush_folder(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) write_failed(path, errno);
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int err = errno;
    ::close(fd);
    write_failed(path, err);
  }
  ::close(fd);
}

}  // namespace

size_t append_sealed_entry(Sealer& sealer, const std::filesystem::path& path, const std::uint8_t* plaintext,
                           size_t len, Flush flush, std::optional<size_t> expected_size) {
  // Holds the blob to the limit that read_sealed_entries accepts; subtracting on the constant side
  // avoids an overflow in len + kSealedOverhead.
  if (len > kMaxSealedEntry - kSealedOverhead) throw Error("an entry too large");
  Bytes sealed = sealer.seal(plaintext, len);
  Bytes frame(4 + sealed.size());
  const auto n = static_cast<std::uint32_t>(sealed.size());
  // A blob of 300 bytes is stored as 0, 0, 1, 44, which makes a frame of 304 bytes.
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::memcpy(frame.data() + 4, sealed.data(), sealed.size());

  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes `created` true only when this very call made the file; the clean-up and the
    // folder flush below depend on that.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    created = fd >= 0;
    // Another writer created the file between the two opens, so it is opened as an existing one.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) write_failed(path, errno);
  if (expected_size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      write_failed(path, err);
    }
    // With 304 expected and the file gone, the new empty file has size 0 and the append is
    // refused. An expected size of 0 accepts a new file.
    if (static_cast<size_t>(st.st_size) != *expected_size) {
      // Created here although a journal was expected: no file is left behind.
      if (created) ::unlink(path.c_str());
      ::close(fd);
      throw Error(fsx::display(path) + " changed on disk");
    }
  }
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A short write continues from `done`; a write of zero bytes has no errno of its own and is
    // reported as EIO, which also keeps the loop from spinning.
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      write_failed(path, err);
    }
    done += static_cast<size_t>(w);
  }
  if (flush == Flush::Data && ::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    write_failed(path, err);
  }
  // Taken after the append, so the result is a file size that a later call can pass as
  // expected_size.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (::close(fd) != 0) write_failed(path, errno);
  // Flushing the data does not make a new directory entry durable; an existing file needs no such
  // step.
  if (flush == Flush::Data && created) flush_folder(path);
  return end < 0 ? frame.size() : static_cast<size_t>(end);
}

// Gives nothing for a missing file or one shorter than a tag. The bytes are not checked to be a
// real tag; in a journal they are the end of its last entry.
std::optional<Bytes> sealed_file_tag(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  // The error code arrives as an argument, read before close() can change errno.
  auto failed = [&](int err) {
    ::close(fd);
    return Error("reading " + fsx::display(path), Error(std::strerror(err)));
  };
  if (fd < 0) throw Error("reading " + fsx::display(path), Error(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw failed(errno);
  if (static_cast<size_t>(st.st_size) < kSealedTagSize) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes tag(kSealedTagSize);
  size_t done = 0;
  while (done < tag.size()) {
    // For a file of 200 bytes the first read starts at 184, and a short read moves on by `done`.
    ssize_t n = ::pread(fd, tag.data() + done, tag.size() - done,
                        static_cast<off_t>(static_cast<size_t>(st.st_size) - kSealedTagSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failed(errno);
    // The file shrank after fstat, so the end came too early.
    if (n == 0) throw failed(EIO);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return tag;
}

std::vector<SecretBytes> read_sealed_entries(const SecureEnclaveKey& key, const std::uint8_t* data, size_t size) {
  std::vector<SecretBytes> out;
  Opener opener(key);
  size_t at = 0;
  while (size - at >= 4) {
    const size_t n = static_cast<size_t>(data[at]) << 24 | static_cast<size_t>(data[at + 1]) << 16 |
                     static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    // Ensures that the blob lies within the data, so `at` never passes `size` and size - at cannot
    // wrap. With 304 bytes and n = 300 the frame just fits.
    if (n < kSealedOverhead || n > kMaxSealedEntry || n > size - at - 4) break;
    try {
      out.push_back(opener.open(Bytes(data + at + 4, data + at + 4 + n)));
    } catch (const Error&) {
      // Later frames are not tried, so the result is an unbroken run from the first entry, and the
      // caller gets no error for the rest.
      break;
    }
    at += 4 + n;
  }
  return out;
}

}  // namespace kor::devicekey
