// Sealed journals: append-only files of small sealed entries that take the
// changes made to a sealed file between two of its rewrites.
//
// Each entry is sealed on its own (the layout of seal(), to the folder's
// secrets key) and preceded by its length, 4 bytes big-endian. An append cut
// short by a kill or a full disk costs that entry alone: reading stops at the
// first entry that is incomplete or does not open, and keeps those before it.
//
//   append_sealed_entry(sealer, path, bytes, n);          // one write, no flush
//   append_sealed_entry(sealer, path, bytes, n, Flush::Data);  // and on disk
//   append_sealed_entry(sealer, path, bytes, n, Flush::Data, size);  // only after `size` bytes
//   auto entries = read_sealed_entries(*secrets_key(path), file_bytes);
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "tpm/sealed.hpp"

namespace kor::devicekey {

// The largest entry a reader takes (sealed, without its length).
constexpr size_t kMaxSealedEntry = 1u << 24;

enum class Flush {
  // Left to the system: for a journal that holds nothing that is not also
  // kept elsewhere until it is folded into its file.
  None,
  // On disk when the call returns: the entry's data is flushed, and the
  // folder too when the append created the file.
  Data,
};

// Seals `plaintext` and appends it with its length in a single write,
// creating the file (mode 0600) when missing. Errors: "an entry too large"
// (beyond kMaxSealedEntry), those of Sealer::seal, "writing <path>: <os
// error>" (the file may then end in a torn entry, or the entry may not be on
// disk). Gives the size of the file after the append.
// With `expected_size`, the entry goes only after exactly that many bytes
// (none: no file): a journal that another writer grew, cut or removed is left
// as it is, with the error "<path> changed on disk".
size_t append_sealed_entry(Sealer& sealer, const std::filesystem::path& path, const std::uint8_t* plaintext,
                           size_t len, Flush flush = Flush::None, std::optional<size_t> expected_size = std::nullopt);

// The tag that ends the sealed file at `path` (its last kSealedTagSize
// bytes), which names that very file; none when there is no file or it is
// shorter than a tag. Errors: "reading <path>: <os error>".
std::optional<Bytes> sealed_file_tag(const std::filesystem::path& path);

// The opened entries of a journal's bytes, in order, up to the first one
// that is torn, too large or does not open with `key`; never throws for
// what the bytes hold.
std::vector<SecretBytes> read_sealed_entries(const SecureEnclaveKey& key, const std::uint8_t* data, size_t size);

}  // namespace kor::devicekey
