// MLSMessage bytes from the server: decoding refuses with a kor::Error or
// gives a message that encodes to bytes which decode and encode the same.
#include <cstdint>

#include "fuzz_support.hpp"
#include "mls/group.hpp"
#include "mls/messages.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MlsMessage m;
  try {
    m = decode<MlsMessage>(Bytes(data, data + size));
  } catch (const Error&) {
    return 0;
  }
  (void)protocol_info(m);
  Bytes once = encode(m);
  Bytes twice;
  try {
    twice = encode(decode<MlsMessage>(once));
  } catch (const Error&) {
    fuzz::require(false, "an encoded message does not decode");
  }
  fuzz::require(once == twice, "encoding a decoded message is not stable");
  return 0;
}
