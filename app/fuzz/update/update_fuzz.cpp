// What a server or a download hands the self-update: the first byte picks
// the reader, the rest is its input. A release description is read or
// refused, a signed answer is verified or refused, an archive is unpacked
// (bounded) or refused; whatever comes, the answer is a value or an error.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "update/archive.hpp"
#include "update/release.hpp"

using namespace kor;

namespace kor::update {
// A fixed Ed25519 key in place of the build's generated one.
std::string_view builtin_release_key() {
  return "-----BEGIN PUBLIC KEY-----\n"
         "MCowBQYDK2VwAyEAB1CYsD1fn+PRCYx3gfnB1lw9vEB9y0UkE1oM6FVuTMM=\n"
         "-----END PUBLIC KEY-----\n";
}
}  // namespace kor::update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8() % 3;
  std::string_view rest = in.rest_text();
  try {
    if (mode == 0) {
      (void)update::parse_release(rest);
    } else if (mode == 1) {
      auto answer = nlohmann::json::parse(rest, nullptr, false);
      if (!answer.is_discarded()) (void)update::verify_release(answer);
    } else {
      constexpr std::uint64_t kBound = 1u << 20;
      update::check_entry_names(update::read_archive(rest, kBound));
    }
  } catch (const Error&) {
  }
  return 0;
}
