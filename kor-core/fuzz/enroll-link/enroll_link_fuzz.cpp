// Enrollment links as a user pastes or clicks them. An input that starts
// with "korvale:" is the whole link; any other input is the link's JSON
// payload, wrapped into a link first so the fuzzer reaches the record.
#include <cstdint>

#include "enroll/devicestate.hpp"
#include "fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  std::string text;
  if (input.starts_with("korvale:")) {
    text = input;
  } else {
    text = std::string(enroll::kLinkPrefix) + base64::encode(data, size, base64::Alphabet::UrlSafe, false);
  }
  try {
    enroll::EnrollmentLink link = enroll::parse_link(text);
    fuzz::require(link.v == 1 && link.s.size() == 24 && link.ca.size() == 64 && !link.e.empty(),
                  "an accepted link breaks its own checks");
    (void)link.expired(0);
    (void)link.expired(UINT64_MAX);
  } catch (const Error&) {
  }
  return 0;
}
