// "update-state.json", which the program and the update guard both rewrite
// and anyone with the user's rights can edit: the reader never fails (what
// it does not accept reads as the empty state), and what it gives is written
// and read back unchanged.
#include <cstdint>

#include "fuzz_support.hpp"
#include "update/state.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  update::Saved s = update::parse_saved(fuzz::text_of(data, size));
  fuzz::require(update::parse_saved(update::saved_json(s)) == s, "a written state reads back otherwise");
  return 0;
}
