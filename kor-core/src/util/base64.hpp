// Base64 codecs (RFC 4648), standard and URL-safe alphabets.
//
// Decoding is strict: no white space, no characters outside the alphabet, the
// unused bits of the last character must be zero, and padding follows the
// chosen rule. Errors are kor::Error with a short English description.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace kor::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding {
  Canonical,  // "=" padding must be present to a multiple of 4
  None,       // no "=" allowed
  Optional,   // either canonical padding or none
};

std::string encode(const std::uint8_t* data, size_t len, Alphabet a, bool pad);
inline std::string encode(const Bytes& b, Alphabet a = Alphabet::Standard, bool pad = true) {
  return encode(b.data(), b.size(), a, pad);
}
inline std::string encode_std(const Bytes& b) { return encode(b, Alphabet::Standard, true); }
inline std::string encode_url(const Bytes& b) { return encode(b, Alphabet::UrlSafe, false); }

Bytes decode(std::string_view text, Alphabet a, Padding p);
inline Bytes decode_std(std::string_view text) { return decode(text, Alphabet::Standard, Padding::Canonical); }

}  // namespace kor::base64

namespace kor::util {
// URL-safe base64 without padding; trailing "=" are removed first. Failure:
// "invalid base64url" over the decoder's error.
Bytes base64url_decode(std::string_view text);
}  // namespace kor::util
