/*
 * Turns a file's plain size into numbered chunks, seals and opens those chunks one at a time, and
 * cleans the file's name and derives its type. Layout fixes how many chunks there are and how long
 * each one is; sealing and opening check their arguments against it before they touch a buffer,
 * then share one cipher routine. Each chunk's nonce comes from its index and its place at the end,
 * so a chunk can be handled without the ones before it. Keys enter through one length check,
 * whether freshly made or decoded from text. The name functions are independent of the cipher
 * part.
 */
#include "attachments/chunks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/clean_text.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"
#include "util/utf8.hpp"

namespace kor::attachments {

Layout Layout::of(std::uint64_t size) {
  Layout l;
  l.size = size;
  // Rounds up without adding to size first, which could wrap near the 64-bit limit: 4194304 bytes
  // give 1 chunk, 4194305 give 2.
  l.chunks = size == 0 ? 1 : (size - 1) / kChunkSize + 1;
  // Subtracts on the limit's side, so the test itself cannot overflow. Once it passes,
  // object_length() fits in 64 bits.
  if (size > std::numeric_limits<std::uint64_t>::max() - kTagSize * l.chunks) throw Error("the file is too large");
  return l;
}

// The last chunk takes what the full ones leave: of 4194305 bytes, chunk 0 holds 4194304 and chunk
// 1 holds 1. An index past the end would also get the last chunk's length, so sealing and opening
// check the index first.
std::uint64_t Layout::plain_length(std::uint64_t i) const {
  if (i + 1 < chunks) return kChunkSize;
  return size - (chunks - 1) * kChunkSize;
}

// A key must not seal two different contents at the same index and flag, because GCM breaks down
// when a nonce repeats under one key. A fresh key for each file keeps this rule.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last) {
  std::array<std::uint8_t, 12> n{};
  n[0] = last ? 1 : 0;
  // Index 258 puts 1 in byte 10 and 2 in byte 11; bytes 1 to 3 stay zero.
  for (int b = 0; b < 8; ++b) n[4 + b] = static_cast<std::uint8_t>(index >> (56 - 8 * b));
  return n;
}

// FileKey's constructor is private, so keys are built here, and the cipher can read 32 bytes from
// one without checking again.
FileKey file_key(SecretBytes bytes) {
  if (bytes.size() != kKeySize) throw Error("invalid file key");
  return FileKey(std::move(bytes));
}

FileKey new_file_key() {
  SecretBytes b(kKeySize);
  tpm::random_bytes(b.data(), b.size());
  return file_key(std::move(b));
}

FileKey decode_file_key(std::string_view text) {
  Bytes raw = base64::decode_std(text);
  SecretBytes b(raw.begin(), raw.end());
  // Wiped before the length check, which may throw and leave the function.
  wipe(raw);
  return file_key(std::move(b));
}

std::string encode_file_key(const FileKey& key) {
  return base64::encode(key.data(), kKeySize, base64::Alphabet::Standard, true);
}

namespace {

// One AES-256-GCM pass over a chunk; false when the library or the tag refuses.
bool gcm(bool encrypt, const FileKey& key, const std::array<std::uint8_t, 12>& nonce, const std::uint8_t* in,
         std::size_t len, std::uint8_t* out, std::uint8_t* tag) {
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  // The cipher and the nonce length are set before the key and nonce, since the length decides how
  // many nonce bytes are read.
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    return false;
  // EVP lengths are int: feed the chunk in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  // An empty chunk skips the loop but still gets a tag from the final step, so an empty file is
  // authenticated too.
  for (std::size_t done = 0; done < len;) {
    std::size_t n = std::min(kSlice, len - done);
    int outl = 0;
    if (EVP_CipherUpdate(c.get(), out + done, &outl, in + done, static_cast<int>(n)) != 1) return false;
    done += n;
  }
  int fin = 0;
  if (encrypt) {
    // The tag can be read only after the final step has completed it.
    return EVP_CipherFinal_ex(c.get(), out + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  }
  // The expected tag must be in place before the final step, which compares it. By then the
  // plaintext is already in `out`, so the caller has to clear it on failure.
  return EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
         EVP_CipherFinal_ex(c.get(), out + len, &fin) == 1;
}

}  // namespace

void seal_chunk(const FileKey& key, const Layout& layout, std::uint64_t i, const std::uint8_t* plain,
                std::size_t len, std::uint8_t* out) {
  if (i >= layout.chunks || len != layout.plain_length(i)) throw Error("encryption failed");
  if (!gcm(true, key, chunk_nonce(i, layout.last(i)), plain, len, out, out + len)) {
    ossl::last_error();
    throw Error("encryption failed");
  }
}

void open_chunk(const FileKey& key, const Layout& layout, std::uint64_t i, const std::uint8_t* stored,
                std::size_t stored_len, std::uint8_t* out) {
  // The length check also keeps the subtraction below from wrapping, as a stored chunk has at
  // least its 16 tag bytes.
  if (i >= layout.chunks || stored_len != layout.stored_length(i)) throw Error("the server sent a truncated chunk");
  std::size_t len = stored_len - kTagSize;
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(stored + len, stored + stored_len, tag.begin());
  if (!gcm(false, key, chunk_nonce(i, layout.last(i)), stored, len, out, tag.data())) {
    ossl::last_error();
    wipe(out, len);
    throw Error("the file was altered or the key is wrong");
  }
}

namespace {

// The scalar values of valid UTF-8, each with its bytes.
std::vector<std::pair<std::uint32_t, std::string_view>> scalars(std::string_view s) {
  // The input must be valid UTF-8, as continuation bytes are read without a bounds check. The
  // views point into `s`, which must outlive them. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
  std::vector<std::pair<std::uint32_t, std::string_view>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(cp, s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view raw) {
  // Replaces malformed bytes first, because scalars() relies on valid UTF-8; `text` also owns the
  // bytes that the views below refer to.
  std::string text = utf8::lossy(raw);
  std::string_view name = text;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto chars = scalars(name);
  // Invisible reordering (U+202E and the like) would let a ".desktop" name read as a PDF.
  std::erase_if(chars, [](const auto& c) { return util::is_format_control(c.first); });
  auto replaced = [](std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == ':' || cp == '<' ||
           cp == '>' || cp == '?' || cp == '|';
  };
  auto trimmed = [](std::uint32_t cp) { return cp == ' ' || cp == '.'; };
  // [b, e) with the spaces and full stops at both of its ends left out.
  auto trim = [&](std::size_t& b, std::size_t& e) {
    while (b < e && trimmed(chars[b].first)) ++b;
    while (e > b && trimmed(chars[e - 1].first)) --e;
  };
  std::size_t b = 0, e = chars.size();
  // Trimming comes after the format controls are gone, so a space or full stop hidden behind one
  // is trimmed as well.
  trim(b, e);
  // Kept: [b, stem_end) then [ext, e). A name too long loses the end of its
  // stem, never its extension, and the cut stem then loses the spaces and
  // full stops it ends in: the result is a name these rules leave as it is.
  std::size_t stem_end = e, ext = e;
  if (e - b > kMaxFileNameChars) {
    for (std::size_t i = e - 1; i > b; --i)
      if (chars[i].first == '.') {
        // The count includes the full stop. With 300 characters ending in ".pdf", ext is 296 and
        // the stem is cut at 196, which makes 200 in all. With a longer ending, ext stays at e and
        // the name is simply cut at 200.
        if (e - i <= kMaxExtensionChars) ext = i;
        break;
      }
    stem_end = b + (kMaxFileNameChars - (e - ext));
    trim(b, stem_end);  // the stem's first character stays: it is neither
  }
  std::string out;
  auto put = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (replaced(chars[i].first))
        out.push_back('_');
      else
        out.append(chars[i].second);
    }
  };
  put(b, stem_end);
  put(ext, e);
  // Names such as "..." or "folder/" have nothing left at this point.
  return out.empty() ? "file" : out;
}

std::string mime_type(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"zip", "application/zip"},
      {"7z", "application/x-7z-compressed"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the part after the last full stop counts: "Photo.JPG" gives image/jpeg, while "a.tar.gz"
  // looks up "gz" and gets the default.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

// The list is narrower than the image types in the table above: HEIC and SVG get a type but no
// preview. A file of exactly kPreviewLimit bytes still passes.
bool previewable(std::string_view mime, std::uint64_t size) {
  return (mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp" ||
          mime == "image/bmp") &&
         size <= kPreviewLimit;
}

}  // namespace kor::attachments
