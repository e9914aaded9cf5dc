// The strict base64 decoders on arbitrary text: every alphabet and padding
// rule either refuses with a kor::Error or gives bytes that encode back to
// the same text.
#include <cstdint>

#include "fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

void round_trip(std::string_view text, base64::Alphabet a, base64::Padding p) {
  Bytes decoded;
  try {
    decoded = base64::decode(text, a, p);
  } catch (const Error&) {
    return;
  }
  const bool padded = !text.empty() && text.back() == '=';
  if (p == base64::Padding::None) fuzz::require(!padded, "padding accepted where none is allowed");
  // Strict decoding means one text per byte string: encoding gives it back
  // (with padding exactly when the text had it, or when it had to).
  bool pad = p == base64::Padding::Canonical || padded;
  fuzz::require(base64::encode(decoded, a, pad) == text, "decoded bytes do not encode to the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  for (auto a : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe})
    for (auto p : {base64::Padding::Canonical, base64::Padding::None, base64::Padding::Optional})
      round_trip(text, a, p);
  try {
    Bytes b = util::base64url_decode(text);
    fuzz::require(base64::decode(base64::encode_url(b), base64::Alphabet::UrlSafe, base64::Padding::None) == b,
                  "base64url bytes do not survive encoding");
  } catch (const Error&) {
  }
  return 0;
}
