// PEM text of certificates and keys (authority certificates from the server
// and the enrollment link, the device certificate, key files): the first
// block of a label decodes, or the reader refuses with a kor::Error.
#include <cstdint>

#include "fuzz_support.hpp"
#include "tpm/devicekey.hpp"
#include "util/error.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  for (const char* label : {"CERTIFICATE", "PRIVATE KEY", "EC PRIVATE KEY"}) {
    try {
      Bytes der = devicekey::pem_decode(text, label);
      fuzz::require(der.size() <= size, "PEM decoded to more bytes than its text");
    } catch (const Error&) {
    }
  }
  return 0;
}
