// The folding that search applies to every message text and query, on
// arbitrary bytes: it never writes past its buffer, and on valid UTF-8 it
// folds a text exactly as it folds its pieces cut at any character boundary
// (the fast paths for ASCII runs and short characters agree with each other
// wherever a run starts or ends).
#include <cstdint>

#include "fuzz_support.hpp"
#include "messenger/messenger.hpp"
#include "util/utf8.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw = fuzz::text_of(data, size);
  (void)messenger::fold_text(raw);

  const std::string text = utf8::lossy(raw);
  const std::string whole = messenger::fold_text(text);
  fuzz::require(whole.size() <= 2 * text.size(), "folded text more than twice as long");
  // A cut picked by the input, moved back to a character boundary.
  size_t cut = size == 0 ? 0 : data[0] % (text.size() + 1);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::string pieces = messenger::fold_text(std::string_view(text).substr(0, cut)) +
                             messenger::fold_text(std::string_view(text).substr(cut));
  fuzz::require(whole == pieces, "folding depends on where the text is cut");
  return 0;
}
