/*
 * Tests a downloaded update and unpacks it in memory. verify_archive compares size and SHA-256
 * with the release description, read_archive turns the ZIP bytes into named entries, and
 * check_entry_names holds those names against a fixed list. The three share no state and do not
 * call one another, so the caller sets the order; the digest is the test of the contents, while
 * read_archive looks at structure and sizes. A fault ends the work with an exception, so no
 * partial list is returned.
 */
#include "update/archive.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "util/bytes.hpp"
#include "util/ossl.hpp"
#include "util/utf8.hpp"

namespace kor::update {

namespace {

// Low byte first: 0x50 0x4B gives 0x4B50. There is no bounds test here, so the caller must have
// shown that both bytes lie inside the archive.
std::uint32_t u16(std::string_view a, std::uint64_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(a[at + 1])) << 8;
}
std::uint64_t u32(std::string_view a, std::uint64_t at) { return u16(a, at) | std::uint64_t{u16(a, at + 2)} << 16; }

// A position too near the end gives false instead of a read past it, so read_archive can pass
// offsets taken straight from the archive.
bool sig_at(std::string_view a, std::uint64_t at, const char* sig) {
  return at + 4 <= a.size() && a.compare(at, 4, sig, 4) == 0;
}

// May return with the stream unfinished once the cap is reached; the caller's size tests catch
// that. With 10 bytes announced and ample room the cap is 11, so a longer stream yields 11 bytes
// and read_archive reports that the size differs.
std::string inflate_raw(std::string_view in, std::uint64_t announced, std::uint64_t bound) {
  // One byte beyond the announced size shows a stream that holds more.
  std::uint64_t cap = std::min(announced, bound) + 1;
  std::string out;
  // Starts at 1 MiB or less and doubles on need, so a large announced size reserves little until
  // real output fills the buffer.
  out.resize(static_cast<size_t>(std::min<std::uint64_t>(cap, 1u << 20)));
  z_stream zs{};
  // Negative window bits select raw deflate, the form ZIP holds, without zlib's header and
  // checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw Error("corrupt deflate stream");
  size_t produced = 0;
  size_t consumed = 0;
  int rc = Z_OK;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(static_cast<size_t>(std::min<std::uint64_t>(cap, std::uint64_t{out.size()} * 2)));
    }
    // zlib's counters can be narrower than size_t, so at most 1 GiB is handed over at a time in
    // each direction.
    size_t in_chunk = std::min<size_t>(in.size() - consumed, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(in_chunk);
    size_t out_chunk = std::min<size_t>(out.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out_chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed += in_chunk - zs.avail_in;
    produced += out_chunk - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw Error("corrupt deflate stream");  // the input ended inside the stream
    }
    // Z_BUF_ERROR with a full output buffer only asks for more space; the next round grows it or
    // stops at the cap.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      throw Error("corrupt deflate stream");
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

}  // namespace

void verify_archive(const ReleasePackage& package, std::string_view archive) {
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
  std::uint64_t total = 0;
  for (size_t off = 0; off < archive.size(); off += 65536) {
    size_t n = std::min<size_t>(65536, archive.size() - off);
    total += n;
    if (total > package.size) throw UpdateError(UpdateErrorKind::SizeMismatch);
    EVP_DigestUpdate(md.get(), archive.data() + off, n);
  }
  if (total != package.size) throw UpdateError(UpdateErrorKind::SizeMismatch);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (hex_encode(digest, len) != package.sha256) throw UpdateError(UpdateErrorKind::HashMismatch);
}

std::vector<ArchiveEntry> read_archive(std::string_view a, std::uint64_t max_unpacked) {
  const std::uint64_t L = a.size();
  if (L < 22) throw Error("not a ZIP archive");
  // The end record takes 22 bytes without its comment, so the search starts there and moves back
  // over a possible comment. Wherever it stops, the fixed fields lie inside the archive.
  std::uint64_t end = L - 22;
  while (!sig_at(a, end, "PK\x05\x06")) {
    if (end == 0) throw Error("not a ZIP archive");
    --end;
  }
  std::uint64_t count = u16(a, end + 10);
  std::uint64_t p = u32(a, end + 16);
  std::vector<ArchiveEntry> entries;
  std::uint64_t unpacked = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!sig_at(a, p, "PK\x01\x02")) throw Error("bad central directory");
    if (p + 46 > L) throw Error("archive truncated");
    std::uint64_t method = u16(a, p + 10);
    std::uint64_t csize = u32(a, p + 20);
    std::uint64_t usize = u32(a, p + 24);
    std::uint64_t n = u16(a, p + 28), extra = u16(a, p + 30), comment = u16(a, p + 32);
    std::uint64_t h = u32(a, p + 42);
    if (p + 46 + n > L) throw Error("archive truncated");
    std::string name(a.substr(p + 46, n));
    if (auto bad = utf8::first_invalid(name))
      throw Error("invalid utf-8 sequence of 1 bytes from index " + std::to_string(*bad));
    if (!sig_at(a, h, "PK\x03\x04")) throw Error("bad local header");
    if (h + 30 > L) throw Error("archive truncated");
    // The local header has its own name and extra lengths, which may differ from the directory's:
    // h = 0 with a 10-byte name and no extra field puts the data at 40.
    std::uint64_t d = h + 30 + u16(a, h + 26) + u16(a, h + 28);
    if (d + csize > L) throw Error("archive truncated");
    std::string_view raw = a.substr(d, csize);
    std::string data;
    std::uint64_t room = max_unpacked - unpacked;
    if (method == 0) {
      data.assign(raw);
    } else if (method == 8) {
      data = inflate_raw(raw, usize, room);
    } else {
      throw Error(name + ": compression " + std::to_string(method) + " not supported");
    }
    if (data.size() != usize) throw Error(name + ": size differs");
    // Catches what the test above lets through: with 100 bytes of room and 101 announced, the cap
    // is 101 and the sizes can agree. It also keeps the subtraction for room from wrapping below
    // zero.
    if (usize > room) throw Error("the update is larger than " + std::to_string(max_unpacked) + " bytes unpacked");
    unpacked += usize;
    entries.push_back(ArchiveEntry{std::move(name), std::move(data)});
    p += 46 + n + extra + comment;
  }
  return entries;
}

void check_entry_names(const std::vector<ArchiveEntry>& entries) {
  std::set<std::string_view> seen;
  for (const auto& e : entries) {
    if (std::find(kBundleFiles.begin(), kBundleFiles.end(), e.name) == kBundleFiles.end())
      throw UpdateError(UpdateErrorKind::UnexpectedFile, e.name);
    if (!seen.insert(e.name).second) throw Error("the update has a file twice: " + e.name);
  }
}

}  // namespace kor::update
