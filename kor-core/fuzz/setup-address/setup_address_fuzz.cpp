// The server address as the owner types it on the setup page. The text to
// resolve is refused with "invalid_address" or names a port (a socket
// address, host:port, or the default port added); a socket address literal
// reads back as itself.
#include <cstdint>
#include <string>

#include "firstsetup/firstsetup.hpp"
#include "fuzz_support.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view typed = fuzz::text_of(data, size);
  if (auto literal = firstsetup::parse_socket_addr(typed)) {
    auto again = firstsetup::parse_socket_addr(literal->to_string());
    fuzz::require(again && again->to_string() == literal->to_string(), "a socket address does not read back");
  }
  std::string text;
  try {
    text = firstsetup::address_text(typed);
  } catch (const Error& e) {
    fuzz::require(e.api_error() && e.api_error()->code == "invalid_address", "an address was refused otherwise");
    return 0;
  }
  fuzz::require(!text.empty(), "an empty address passed");
  size_t colon = text.rfind(':');
  fuzz::require(colon != std::string::npos && colon + 1 < text.size(), "the address names no port");
  return 0;
}
