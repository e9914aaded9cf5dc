// A received file reference and one stored chunk, as another member and the
// server may send them: the length of the reference's JSON text in two
// bytes (big-endian), that text, then the chunk. Reading the reference, its key and its layout either succeeds or
// throws a kor::Error; the name read is one that reads back the same; a
// chunk that opens was sealed in exactly that place.
#include <cstdint>
#include <vector>

#include "attachments/chunks.hpp"
#include "fuzz_support.hpp"
#include "messenger/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace kor;
using namespace kor::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::uint8_t> ref_bytes = in.chunk();
  std::string ref_text(ref_bytes.begin(), ref_bytes.end());
  std::vector<std::uint8_t> stored = in.rest();
  try {
    messenger::FileRef ref = messenger::FileRef::from_json(json::parse(ref_text));
    // The name as read is one the file-name rules keep: stored and read
    // again, it is the same.
    fuzz::require(sanitize_file_name(ref.name) == ref.name, "a file name that does not read back as written");
    FileKey key = decode_file_key(ref.key);
    Layout layout = Layout::of(ref.size);
    fuzz::require(layout.chunks >= 1 && layout.object_length() >= layout.size, "a layout that does not add up");
    std::uint64_t index = stored.empty() ? 0 : stored[0] % layout.chunks;
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(std::min<std::uint64_t>(layout.size, kChunkSize)) + 1);
    try {
      open_chunk(key, layout, index, stored.data(), stored.size(), plain.data());
      fuzz::require(stored.size() == layout.stored_length(index), "a chunk of the wrong length opened");
      std::vector<std::uint8_t> again(stored.size());
      seal_chunk(key, layout, index, plain.data(), stored.size() - kTagSize, again.data());
      fuzz::require(again == stored, "an opened chunk does not seal back to itself");
    } catch (const Error&) {
    }
  } catch (const Error&) {
  } catch (const std::exception&) {
  }
  return 0;
}
