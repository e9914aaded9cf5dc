// Byte strings and their hexadecimal form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kor {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s);
std::string to_string(const Bytes& b);
// The value of one hexadecimal digit (either case), or -1 when c is not one.
int hex_digit(char c);
// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(const std::uint8_t* data, size_t len);
inline std::string hex_encode(const Bytes& b) { return hex_encode(b.data(), b.size()); }
// Accepts upper and lower case; throws kor::Error "invalid hex" on odd length or a bad digit.
Bytes hex_decode(std::string_view hex);
// Constant-time comparison of equal-length buffers (false when lengths differ).
bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, size_t len);
inline bool equal_ct(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && equal_ct(a.data(), b.data(), a.size());
}

}  // namespace kor
