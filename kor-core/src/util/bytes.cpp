/*
 * Converts byte strings to and from text and hexadecimal, and compares buffers without stopping at
 * the first difference.
 */
#include "util/bytes.hpp"

#include "util/error.hpp"

namespace kor {

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string hex_encode(const std::uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // The high half comes first: 0x3f becomes "3" and then "f".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes hex_decode(std::string_view hex) {
  // Checked before sizing the output, since halving an odd length would silently drop the last
  // digit.
  if (hex.size() % 2) throw Error("invalid hex");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw Error("invalid hex");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, size_t len) {
  std::uint8_t d = 0;
  // Differences are gathered with OR and no early exit, so the loop's length depends on len and
  // not on where the buffers differ.
  for (size_t i = 0; i < len; ++i) d |= a[i] ^ b[i];
  return d == 0;
}

}  // namespace kor
