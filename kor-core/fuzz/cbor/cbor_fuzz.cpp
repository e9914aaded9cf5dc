// CBOR from a security key: decoding refuses with a kor::Error or gives a
// value that encodes and decodes to itself; a getInfo answer reads whatever
// it holds.
#include <cstdint>

#include "ctap2/cbor.hpp"
#include "ctap2/ctap2.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbor::Value v;
  std::size_t used = 0;
  try {
    v = cbor::decode(data, size, &used);
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(used <= size, "the decoder read past the input");
  try {
    Bytes again = cbor::encode(v);
    fuzz::require(cbor::decode(again) == v, "an encoded value decodes to another value");
  } catch (const Error&) {
    // Values the encoder does not write (e.g. floats) are refused, not mangled.
  }
  ctap2::AuthenticatorInfo info = ctap2::AuthenticatorInfo::parse(v);
  (void)info.describe();
  (void)info.option("clientPin");
  (void)ctap2::choose_pin_protocol(info.pin_uv_auth_protocols);
  return 0;
}
