// The attachment object: a file cut into 4 MiB chunks, each sealed on its
// own with AES-256-GCM under the file's key. The nonce of a chunk holds its
// index and whether it is the last one, so chunks can be neither reordered
// nor cut off; the associated data is empty.
//
// Stored form of chunk i: its ciphertext followed by the 16-byte tag, at
// offset i * (4 MiB + 16) of the object. An empty file is one empty chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kor::attachments {

inline constexpr std::uint64_t kChunkSize = 4194304;
inline constexpr std::uint64_t kTagSize = 16;
inline constexpr std::uint64_t kStoredChunkSize = kChunkSize + kTagSize;
inline constexpr std::size_t kKeySize = 32;

// The chunks of a plaintext of `size` bytes.
struct Layout {
  std::uint64_t size = 0;
  std::uint64_t chunks = 1;

  // Error "the file is too large" when the object length or a chunk's byte
  // range would not fit in 64 bits.
  static Layout of(std::uint64_t size);
  // size + 16 per chunk.
  std::uint64_t object_length() const { return size + kTagSize * chunks; }
  std::uint64_t plain_length(std::uint64_t i) const;
  std::uint64_t stored_length(std::uint64_t i) const { return plain_length(i) + kTagSize; }
  std::uint64_t offset(std::uint64_t i) const { return i * kStoredChunkSize; }
  bool last(std::uint64_t i) const { return i + 1 == chunks; }
};

// Byte 0: 1 for the last chunk; bytes 4..11: the index, big-endian.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last);

// A file key: 32 bytes, wiped when released.
class FileKey {
 public:
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  friend FileKey file_key(SecretBytes bytes);
  explicit FileKey(SecretBytes b) : bytes_(std::move(b)) {}
  SecretBytes bytes_;
};

// Error "invalid file key" unless exactly 32 bytes (the refused bytes are
// wiped with their buffer).
FileKey file_key(SecretBytes bytes);
// 32 fresh bytes from the system's random source.
FileKey new_file_key();
// The key of a file reference: strict standard base64 with padding (the
// decoder's error), then the length check.
FileKey decode_file_key(std::string_view base64_text);
std::string encode_file_key(const FileKey& key);

// Seals chunk i of `layout` (`len` must be its plaintext length) into `out`,
// which has room for len + 16 bytes. Error "encryption failed".
void seal_chunk(const FileKey& key, const Layout& layout, std::uint64_t i, const std::uint8_t* plain,
                std::size_t len, std::uint8_t* out);
// Opens the stored form of chunk i into `out` (room for its plaintext
// length). A stored form of the wrong length: "the server sent a truncated
// chunk"; one that does not authenticate: "the file was altered or the key
// is wrong" (nothing of the plaintext is left in `out` then).
void open_chunk(const FileKey& key, const Layout& layout, std::uint64_t i, const std::uint8_t* stored,
                std::size_t stored_len, std::uint8_t* out);

// The file-name rules: the last path component, format controls
// (util::is_format_control) removed, control characters and "*:<>?| and the
// quotation mark replaced by "_", spaces and full stops trimmed at both ends,
// at most kMaxFileNameChars characters; never empty ("file"). A longer name
// keeps its extension (from its last full stop, when that is at most
// kMaxExtensionChars characters from the end) and loses the end of its stem,
// with the spaces and full stops the cut stem then ends in. A name that
// follows the rules is left as it is, so a name read back from a record
// and cleaned again is the one written.
inline constexpr std::size_t kMaxFileNameChars = 200;
inline constexpr std::size_t kMaxExtensionChars = 16;
std::string sanitize_file_name(std::string_view name);
// The MIME type of the name's extension (case-folded ASCII), or
// "application/octet-stream".
std::string mime_type(std::string_view name);
// Whether a file of that type and size is shown as an image preview.
inline constexpr std::uint64_t kPreviewLimit = 26214400;
bool previewable(std::string_view mime, std::uint64_t size);

}  // namespace kor::attachments
