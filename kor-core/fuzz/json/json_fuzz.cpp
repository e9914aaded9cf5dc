// The strict JSON reader on arbitrary text: it either refuses with a
// kor::Error or gives a value that survives writing and reading again.
#include <cstdint>

#include "fuzz_support.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  json::Json v;
  try {
    v = json::parse(text);
  } catch (const Error&) {
    // The ordered reader must refuse the same texts.
    try {
      json::parse_ordered(text);
    } catch (const Error&) {
      return 0;
    }
    fuzz::require(false, "parse_ordered accepts what parse refuses");
  }
  std::string once = json::dump(v);
  json::Json again = json::parse(once);
  fuzz::require(again == v, "a written value reads back different");
  fuzz::require(json::dump(again) == once, "writing is not stable");
  json::OrderedJson ordered = json::parse_ordered(text);
  fuzz::require(json::parse(json::dump(ordered)) == v, "the ordered reader reads another value");
  return 0;
}
