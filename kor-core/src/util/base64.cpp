/*
 * Converts between bytes and base64 text in either alphabet. Encoding takes three bytes at a time
 * and then the one or two left over. Decoding settles the padding and length first, then gathers
 * six bits per character and emits a byte whenever eight are ready. The URL-safe helper at the end
 * strips padding itself and wraps the decoder's error in its own.
 */
#include "util/base64.hpp"

#include <string>

#include "util/error.hpp"

namespace kor::base64 {

namespace {
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c, Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

std::string symbol_error(const char* what, char c, size_t offset) {
  // The cast makes a byte above 127 print as 128 to 255 and not as a negative number.
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}
}  // namespace

std::string encode(const std::uint8_t* data, size_t len, Alphabet a, bool pad) {
  const char* tab = a == Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu".
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(tab[v >> 18]);
    out.push_back(tab[(v >> 12) & 63]);
    out.push_back(tab[(v >> 6) & 63]);
    out.push_back(tab[v & 63]);
  }
  size_t rest = len - i;
  if (rest == 1) {
    // The missing bytes count as zero, so the unused low bits of the last character are zero, as
    // decode demands: "M" gives "TQ".
    std::uint32_t v = data[i] << 16;
    out.push_back(tab[v >> 18]);
    out.push_back(tab[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(tab[v >> 18]);
    out.push_back(tab[(v >> 12) & 63]);
    out.push_back(tab[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

Bytes decode(std::string_view text, Alphabet a, Padding p) {
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  size_t pads = text.size() - body;
  if (pads > 0) {
    if (p == Padding::None) throw Error(symbol_error("Invalid symbol", '=', body));
    // Padding has to complete the last group of four: "TQ==" has body 2 and pads 2, while
    // "TWFu====" fails with four pads.
    if (pads > 2 || text.size() % 4 != 0 || (body + pads) % 4 != 0 || (body % 4) + pads != 4)
      throw Error("Invalid padding");
  } else if (p == Padding::Canonical && body % 4 != 0) {
    throw Error("Invalid padding");
  }
  // A single character left over carries six bits, too few for a byte.
  if (body % 4 == 1) throw Error("Invalid input length: " + std::to_string(body));
  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = value_of(text[i], a);
    if (v < 0) throw Error(symbol_error("Invalid symbol", text[i], i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet emitted, so acc stays small however long the text is.
      acc &= (1u << bits) - 1;
    }
  }
  // "TQ" leaves four zero bits and passes; "TR" leaves 0001 and is refused, so two spellings
  // cannot decode to the same bytes.
  if (bits > 0 && acc != 0) throw Error(symbol_error("Invalid last symbol", text[body - 1], body - 1));
  return out;
}

}  // namespace kor::base64

namespace kor::util {
Bytes base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  try {
    return base64::decode(text, base64::Alphabet::UrlSafe, base64::Padding::None);
  } catch (const Error& e) {
    throw Error("invalid base64url", e);
  }
}
}  // namespace kor::util
