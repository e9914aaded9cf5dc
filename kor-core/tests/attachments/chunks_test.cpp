// The attachment object format (chunk layout, nonces, sealing and its
// refusals) and the file-name and MIME rules.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "attachments/chunks.hpp"
#include "messenger/backup.hpp"
#include "messenger/messenger.hpp"
#include "messenger/store.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

using namespace kor;
using namespace kor::attachments;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "<no error>";
}

FileKey key_of(std::uint8_t fill) { return file_key(SecretBytes(32, fill)); }

}  // namespace

TEST(AttachmentLayout, ChunkCountsLengthsAndRanges) {
  struct Case {
    std::uint64_t size, chunks, object, last_plain, last_offset;
  } cases[] = {
      {0, 1, 16, 0, 0},
      {1, 1, 17, 1, 0},
      {4194304, 1, 4194320, 4194304, 0},
      {4194305, 2, 4194337, 1, 4194320},
      {3 * 4194304 + 5, 4, 3 * 4194304 + 5 + 64, 5, 3 * 4194320},
  };
  for (const auto& c : cases) {
    Layout l = Layout::of(c.size);
    EXPECT_EQ(l.chunks, c.chunks) << c.size;
    EXPECT_EQ(l.object_length(), c.object) << c.size;
    EXPECT_EQ(l.plain_length(l.chunks - 1), c.last_plain) << c.size;
    EXPECT_EQ(l.offset(l.chunks - 1), c.last_offset) << c.size;
    // The last chunk's range ends at the object's last byte.
    EXPECT_EQ(l.offset(l.chunks - 1) + l.stored_length(l.chunks - 1), l.object_length()) << c.size;
  }
  EXPECT_EQ(error_of([] { Layout::of(~std::uint64_t{0}); }), "the file is too large");
  EXPECT_EQ(error_of([] { Layout::of(~std::uint64_t{0} - 4096); }), "the file is too large");
}

TEST(AttachmentChunks, NonceCarriesIndexAndLastFlag) {
  auto n = chunk_nonce(0x0102030405060708ULL, true);
  EXPECT_EQ(std::vector<std::uint8_t>(n.begin(), n.end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(chunk_nonce(5, false)[0], 0);
}

TEST(AttachmentChunks, SealedChunksOpenOnlyInTheirPlaceUnderTheirKey) {
  Layout l = Layout::of(4194304 + 3);
  FileKey key = key_of(7);
  std::vector<std::uint8_t> c0(4194304, 0x5a), c1 = {1, 2, 3};
  std::vector<std::uint8_t> s0(c0.size() + 16), s1(c1.size() + 16);
  seal_chunk(key, l, 0, c0.data(), c0.size(), s0.data());
  seal_chunk(key, l, 1, c1.data(), c1.size(), s1.data());

  std::vector<std::uint8_t> out(4194304);
  open_chunk(key, l, 1, s1.data(), s1.size(), out.data());
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 3), c1);

  const std::string altered = "the file was altered or the key is wrong";
  // Another key; a flipped bit; a non-final chunk presented as the last one.
  EXPECT_EQ(error_of([&] { open_chunk(key_of(8), l, 1, s1.data(), s1.size(), out.data()); }), altered);
  s1[0] ^= 1;
  EXPECT_EQ(error_of([&] { open_chunk(key, l, 1, s1.data(), s1.size(), out.data()); }), altered);
  Layout one = Layout::of(4194304);
  EXPECT_EQ(error_of([&] { open_chunk(key, one, 0, s0.data(), s0.size(), out.data()); }), altered);
  // Chunk 0 served for chunk 1 has the wrong length; of equal length it
  // would still not open in another place.
  EXPECT_EQ(error_of([&] { open_chunk(key, l, 1, s0.data(), s0.size(), out.data()); }),
            "the server sent a truncated chunk");
  Layout two_full = Layout::of(2 * 4194304);
  EXPECT_EQ(error_of([&] { open_chunk(key, two_full, 1, s0.data(), s0.size(), out.data()); }), altered);
  EXPECT_EQ(error_of([&] { open_chunk(key, l, 0, s0.data(), s0.size() - 1, out.data()); }),
            "the server sent a truncated chunk");
  EXPECT_EQ(error_of([&] { open_chunk(key, l, 2, s1.data(), s1.size(), out.data()); }),
            "the server sent a truncated chunk");
}

TEST(AttachmentChunks, EmptyFileIsOneTagAlone) {
  Layout l = Layout::of(0);
  FileKey key = key_of(1);
  std::uint8_t tag[16];
  seal_chunk(key, l, 0, nullptr, 0, tag);
  std::uint8_t none[1];
  open_chunk(key, l, 0, tag, 16, none);
}

TEST(AttachmentKeys, OnlyThirtyTwoBytesInStrictBase64) {
  EXPECT_EQ(error_of([] { file_key(SecretBytes(31, 1)); }), "invalid file key");
  EXPECT_EQ(error_of([] { decode_file_key(base64::encode_std(Bytes(33, 1))); }), "invalid file key");
  FileKey k = new_file_key();
  std::string text = encode_file_key(k);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  decode_file_key(text);
  // Without its padding the key text is refused by the decoder.
  EXPECT_NE(error_of([&] { decode_file_key(text.substr(0, 43)); }), "<no error>");
}

TEST(AttachmentNames, Sanitised) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\notes?.txt", "notes_.txt"},
      {"...", "file"},
      {"folder/", "file"},
      {"", "file"},
      {"  .hidden.  ", "hidden"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", "a_b_c_d"},
      {"\"*:<>?|", "_______"},
      {"Résumé été.pdf", "Résumé été.pdf"},
      {". _x_ .", "_x_"},
      {std::string("\xff") + "x", "\xEF\xBF\xBDx"},
      // U+202E, U+2066 and U+200F go; the zero-width joiner of an emoji stays.
      {"x\xE2\x80\xAE" "fdp.desktop", "xfdp.desktop"},
      {"\xE2\x81\xA6" "a\xE2\x80\x8F" ".txt", "a.txt"},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
  std::string longer;
  for (int i = 0; i < 300; ++i) longer += "é";
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "é";
  EXPECT_EQ(sanitize_file_name(longer), first200);
}

// Hard names, as a member may send them: each cleaned name follows the
// rules (cleaning it again changes nothing, at most 200 characters, never
// ending in a full stop or a space), a long one keeps its extension, and the
// message, store and backup records read the cleaned name back as written.
TEST(AttachmentNames, FileNamesReadBack) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"  notes.txt . ", "notes.txt"},
      {times("a", 250) + ".pdf", times("a", 196) + ".pdf"},
      {times("\xC3\xA9", 250) + ".JPEG", times("\xC3\xA9", 195) + ".JPEG"},
      // The cut stem would end in spaces or full stops.
      {times("a", 195) + "     " + times("b", 100) + ".pdf", times("a", 195) + ".pdf"},
      {"n" + times(".", 300) + ".txt", "n.txt"},
      {times("x", 199) + ". ." + times("y", 30), times("x", 199)},
      // A last full stop far from the end starts no extension.
      {"a.b" + times("c", 300), "a.b" + times("c", 197)},
      {times("q", 210) + ".tar.gz", times("q", 197) + ".gz"},
      {times("\xF0\x9F\x93\x84", 201) + ".md", times("\xF0\x9F\x93\x84", 197) + ".md"},
      {times("w", 205) + "\xE2\x80\xAE" + ".exe", times("w", 196) + ".exe"},
      {"dir/" + times("z", 200) + ".", times("z", 200)},
      {times("|", 220) + ".doc", times("_", 196) + ".doc"},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw.substr(0, 40));
    const std::string name = sanitize_file_name(raw);
    EXPECT_EQ(name, expected);
    EXPECT_EQ(sanitize_file_name(name), name);
    EXPECT_LE(utf8::length(name), kMaxFileNameChars);
    EXPECT_TRUE(name.back() != '.' && name.back() != ' ');

    // A member's file message with the raw name, as intake reads it.
    messenger::ChatMessage m;
    m.id = "m1";
    m.seq = 7;
    m.sender_user = "u-other";
    m.sender_name = "Ann";
    m.kind = "file";
    m.file = messenger::FileRef{"f1", raw, 5, "application/pdf", "", std::string(64, 'a')};
    json::Json payload = json::parse(messenger::message_payload(m));
    m.file = messenger::FileRef::from_json(payload["file"]);
    EXPECT_EQ(m.file->name, expected);

    messenger::LocalStore store;
    store.conversations["c1"].messages.push_back(m);
    const std::string stored = store.serialize();
    const messenger::LocalStore read = messenger::LocalStore::parse(stored);
    EXPECT_EQ(read.conversations.at("c1").messages.at(0).file->name, expected);
    EXPECT_EQ(read.serialize(), stored);

    const messenger::HistoryBackup backup{1, {{"c1", {m}}}};
    const messenger::HistoryBackup restored = messenger::HistoryBackup::parse(backup.serialize());
    EXPECT_EQ(restored.conversations.at(0).second.at(0).file->name, expected);
    EXPECT_EQ(restored.serialize(), backup.serialize());
  }
}

TEST(AttachmentNames, MimeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.JPG", "image/jpeg"},         {"a.jpeg", "image/jpeg"},
      {"a.tar.gz", "application/octet-stream"}, {".png", "image/png"},
      {"README", "application/octet-stream"},   {"a.", "application/octet-stream"},
      {"x.Docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"song.m4a", "audio/mp4"},       {"log.LOG", "text/plain"},
      {"a.svg", "image/svg+xml"},      {"a.7z", "application/x-7z-compressed"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mime_type(in), out) << in;
}

TEST(AttachmentPreview, FiveImageTypesUpToTwentyFiveMebibytes) {
  EXPECT_TRUE(previewable("image/png", 26214400));
  EXPECT_FALSE(previewable("image/png", 26214401));
  for (const char* t : {"image/jpeg", "image/gif", "image/webp", "image/bmp"}) EXPECT_TRUE(previewable(t, 1));
  for (const char* t : {"image/heic", "image/svg+xml", "application/pdf"}) EXPECT_FALSE(previewable(t, 1));
}

TEST(AttachmentChunks, OpensAChunkSealedByAnotherImplementation) {
  // A seed of the fuzz target, sealed with Python's AES-GCM: two bytes of
  // reference length, the reference, the stored chunk.
  std::ifstream in(std::string(KOR_SOURCE_DIR) + "/kor-core/fuzz/attachment/corpus/one-chunk", std::ios::binary);
  std::string seed((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(seed.size(), 2u);
  std::size_t n = static_cast<unsigned char>(seed[0]) << 8 | static_cast<unsigned char>(seed[1]);
  messenger::FileRef ref = messenger::FileRef::from_json(json::parse(seed.substr(2, n)));
  std::string stored = seed.substr(2 + n);
  Layout l = Layout::of(ref.size);
  std::string plain(l.plain_length(0), '\0');
  open_chunk(decode_file_key(ref.key), l, 0, reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size(),
             reinterpret_cast<std::uint8_t*>(plain.data()));
  EXPECT_EQ(plain, "hello attachment");
}
