/*
 * Integers are written high byte first by splitting each width into two halves of the next smaller
 * one, down to u8, and are read back the same way. A read checks the remaining length before it
 * moves the cursor. Both sides share one varint format, and the reader takes only the shortest
 * form, so a length has a single valid encoding.
 */
#include "mls/codec.hpp"

#include "util/error.hpp"

namespace kor::mls {

void decode_error(const std::string& what) { throw Error("malformed MLS data: " + what); }

void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}
void Writer::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}
void Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}
// The top two bits of the first byte give the width: 0x3f is written as 3f, 0x40 as 40 40, and
// 0x4000 as 80 00 40 00.
void Writer::varint(std::uint64_t v) {
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v < 0x40000000) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    throw Error("MLS length too large");
  }
}

void Reader::need(size_t n) const {
  if (remaining() < n) decode_error("truncated");
}
std::uint8_t Reader::u8() {
  need(1);
  return *p_++;
}
std::uint16_t Reader::u16() {
  need(2);
  std::uint16_t v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
  p_ += 2;
  return v;
}
std::uint32_t Reader::u32() {
  // The high half has its own statement because C++ does not fix the order of two reads joined by
  // |.
  std::uint32_t hi = u16();
  return (hi << 16) | u16();
}
std::uint64_t Reader::u64() {
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}
std::uint64_t Reader::varint() {
  need(1);
  std::uint8_t prefix = static_cast<std::uint8_t>(*p_ >> 6);
  if (prefix == 0) return u8();
  if (prefix == 1) {
    std::uint64_t v = u16() & 0x3fff;
    // The bytes 40 05 decode to 5, which fits in one byte, so they are refused.
    if (v < 0x40) decode_error("non-minimal length");
    return v;
  }
  if (prefix == 2) {
    std::uint64_t v = u32() & 0x3fffffff;
    if (v < 0x4000) decode_error("non-minimal length");
    return v;
  }
  decode_error("invalid length prefix");
}
Bytes Reader::raw(size_t n) {
  need(n);
  Bytes b(p_, p_ + n);
  p_ += n;
  return b;
}
Bytes Reader::vec() { return raw(static_cast<size_t>(varint())); }
bool Reader::optional_present() {
  std::uint8_t v = u8();
  if (v > 1) decode_error("invalid optional marker");
  return v == 1;
}
void Reader::finish() const {
  if (!empty()) decode_error("trailing bytes");
}

}  // namespace kor::mls
