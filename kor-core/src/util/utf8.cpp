/*
 * Decodes, counts and encodes UTF-8 held in byte strings. first_invalid and lossy walk the text
 * through seq_len, which accepts one well-formed sequence or reports how many bytes to skip.
 * length and prefix don't validate: they count the bytes that are not continuation bytes, so their
 * results are scalar counts for valid text only. append goes the other way and relies on its
 * caller to pass a scalar value.
 */
#include "util/utf8.hpp"

namespace kor::utf8 {

namespace {
// Length of the valid sequence at s[i], or 0 when it is invalid; `bad` gets
// how many bytes make up the maximal invalid prefix.
size_t seq_len(std::string_view s, size_t i, size_t* bad) {
  auto b = static_cast<unsigned char>(s[i]);
  *bad = 1;
  if (b < 0x80) return 1;
  size_t n;
  // These bounds hold for the second byte alone. Raising lo after E0 and F0 refuses overlong
  // forms, lowering hi after ED refuses surrogates, and lowering it after F4 refuses values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) { n = 3; lo = 0xA0; }
  else if (b >= 0xE1 && b <= 0xEC) n = 3;
  else if (b == 0xED) { n = 3; hi = 0x9F; }
  else if (b >= 0xEE && b <= 0xEF) n = 3;
  else if (b == 0xF0) { n = 4; lo = 0x90; }
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else if (b == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    auto c = static_cast<unsigned char>(s[i + k]);
    // For E2 82 41 the second byte passes and sets bad to 2, then 41 fails, so lossy writes one
    // U+FFFD, skips two bytes and keeps the "A".
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    *bad = k + 1;
  }
  return n;
}
}  // namespace

std::optional<size_t> first_invalid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = seq_len(s, i, &bad);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = seq_len(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string prefix(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Testing before counting cuts at the lead byte of scalar n + 1, so the last kept character
      // stays whole and n = 0 gives an empty string.
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kor::utf8
