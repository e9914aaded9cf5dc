// A small ZIP writer for update archives: stored or raw-deflate entries.
// The announced size and the method can be overridden, so that tests can
// build damaged archives.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kor::zipw {

// The two overrides change only what the headers claim; the body and its checksum still come from
// data and deflate. A method of 0xFFFF means no override.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::optional<std::uint32_t> announced = std::nullopt;  // uncompressed size written, when not the real one
  std::uint16_t method_override = 0xFFFF;
};

inline std::string deflate_raw(const std::string& in) {
  z_stream zs{};
  // Negative window bits select raw deflate without the zlib header and trailer, as ZIP method 8
  // expects.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream; the
  // resize then trims the rest.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Builds local headers with bodies in out and the central directory in cd, then joins them and
// adds the end record. Sizes and offsets are 32-bit and the entry count 16-bit, so archives must
// stay within those limits.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  auto put16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  std::string out, cd;
  for (const auto& e : entries) {
    std::string body = e.deflate ? deflate_raw(e.data) : e.data;
    std::uint16_t method = e.method_override != 0xFFFF ? e.method_override : (e.deflate ? 8 : 0);
    std::uint32_t usize = e.announced ? *e.announced : static_cast<std::uint32_t>(e.data.size());
    // ZIP defines the checksum over the uncompressed data, also for deflated entries.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                         static_cast<uInt>(e.data.size())));
    // Taken before the local header is appended, since the directory must point at its start. A
    // stored entry "a" holding "hi" takes 30 + 1 + 2 = 33 bytes, so the next entry gets offset 33.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(body.size())), put32(out, usize);
    put16(out, static_cast<std::uint32_t>(e.name.size())), put16(out, 0);
    out += e.name + body;
    cd += "PK\x01\x02";
    put16(cd, 20), put16(cd, 20), put16(cd, 0), put16(cd, method), put16(cd, 0), put16(cd, 0);
    put32(cd, crc), put32(cd, static_cast<std::uint32_t>(body.size())), put32(cd, usize);
    put16(cd, static_cast<std::uint32_t>(e.name.size())), put16(cd, 0), put16(cd, 0), put16(cd, 0), put16(cd, 0);
    put32(cd, 0), put32(cd, offset);
    cd += e.name;
  }
  // Read before cd is appended, so it is where the directory starts.
  std::uint32_t cd_at = static_cast<std::uint32_t>(out.size());
  out += cd;
  out += "PK\x05\x06";
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(entries.size())),
      put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(cd.size())), put32(out, cd_at), put16(out, 0);
  return out;
}

}  // namespace kor::zipw
