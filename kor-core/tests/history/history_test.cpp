// The history key's formats: the key file, the wrap for a security key and
// the backup blob; what is not exactly what was sealed, for exactly this
// user, credential and key, is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "history/history.hpp"
#include "kor_test/error_of.hpp"
#include "kor_test/temp_tree.hpp"
#include "messenger/backup.hpp"
#include "tpm/sealed.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::history;
namespace fs = std::filesystem;

namespace {

// Checks the three byte formats by sealing a value, reading it back, then changing one thing at a
// time and comparing the exact error text. The texts matter because they tell input of an
// unrecognised shape from input that has the right shape but fails to open. Each test makes its
// own random key with new_key(), while constant-filled secrets from this helper stand in where
// only length or inequality counts. The last test covers the JSON record that a backup blob
// carries, without any encryption.
SecretBytes filled(std::size_t n, std::uint8_t v) { return SecretBytes(n, v); }

using test::TempTree;

}  // namespace

TEST(HistoryKey, KeyFileRoundTripAndItsReader) {
  TempTree dir;
  // An empty folder gives no key instead of an error, so a caller can tell a first start by the
  // empty result.
  EXPECT_FALSE(read_key_file(dir.path));
  Stored key = new_key();
  ASSERT_EQ(key.id.size(), 64u);
  // The id can be recomputed from the key bytes alone, which is what lets a reader detect a
  // mismatched pair.
  EXPECT_EQ(key_id(key.key).id, key.id);
  EXPECT_NE(new_key().id, key.id);
  write_key_file(key, dir.path);
  auto back = read_key_file(dir.path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, key.id);
  EXPECT_EQ(back->key, key.key);

  std::string b64 = base64::encode(key.key.data(), key.key.size(), base64::Alphabet::UrlSafe, false);
  // A well-formed 32-byte key, so only the comparison with the id can reject it; the 31-byte one
  // below fails on length.
  std::string other = base64::encode(filled(32, 7).data(), 32, base64::Alphabet::UrlSafe, false);
  std::string short_key = base64::encode(filled(31, 7).data(), 31, base64::Alphabet::UrlSafe, false);
  // Both an object and a positional [id, key] array are accepted. Object fields may come in any
  // order and an unknown one is ignored, but a third array element is an error.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"key":")" + b64 + R"(","x":1,"id":")" + key.id + R"("})", true},
      {R"([")" + key.id + R"(",")" + b64 + R"("])", true},
      {R"({"id":")" + key.id + R"(","key":")" + other + R"("})", false},  // id of another key
      {R"({"id":")" + key.id + R"(","key":")" + short_key + R"("})", false},
      {R"({"id":")" + key.id + R"(","key":"@@@"})", false},
      {R"({"id":")" + key.id + R"("})", false},
      {R"([")" + key.id + R"(",")" + b64 + R"(",1])", false},
      {R"({"id":1,"key":")" + b64 + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_EQ(parse_key_file(c.text).key, key.key);
    } else {
      EXPECT_THROW(parse_key_file(c.text), Error);
    }
  }
  // A file whose id does not match its key counts as absent.
  std::string bad = cases[2].text;
  // The bad text is sealed properly under the name the reader looks for, so the refusal comes from
  // its content. parse_key_file throws on this same text, while read_key_file turns it into an
  // empty result.
  devicekey::write_sealed(dir.path / "history.secret", reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
  EXPECT_FALSE(read_key_file(dir.path));
}

TEST(HistoryKey, WrapOpensOnlyForItsKeyUserAndCredential) {
  Stored key = new_key();
  SecretBytes prf = filled(32, 0x22);
  std::string wrapped = wrap_key(key, prf, "u1", "cred-A");
  Bytes raw = base64::decode(wrapped, base64::Alphabet::UrlSafe, base64::Padding::None);
  ASSERT_EQ(raw.size(), kWrappedBytes);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(unwrap_key(wrapped, prf, "u1", "cred-A").key, key.key);
  EXPECT_NE(wrap_key(key, prf, "u1", "cred-A"), wrapped);  // a fresh nonce each time

  const std::string refused = "this security key does not open the history key";
  EXPECT_EQ(test::error_of([&] { unwrap_key(wrapped, filled(32, 0x23), "u1", "cred-A"); }), refused);
  // A wrong user or credential gives the same message as a wrong secret, so the error does not
  // tell which of them differed.
  EXPECT_EQ(test::error_of([&] { unwrap_key(wrapped, prf, "u2", "cred-A"); }), refused);
  EXPECT_EQ(test::error_of([&] { unwrap_key(wrapped, prf, "u1", "cred-B"); }), refused);
  EXPECT_EQ(test::error_of([&] { unwrap_key(wrapped, filled(31, 0x22), "u1", "cred-A"); }), "hmac-secret of 31 bytes");
  // Length must be exactly 32: a longer secret is refused too, not truncated.
  EXPECT_EQ(test::error_of([&] { wrapping_key(filled(64, 1), "u1"); }), "hmac-secret of 64 bytes");
  // Starts at 1 because byte 0 is the format version, whose change is reported differently below.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    Bytes t = raw;
    t[i] ^= 0x01;
    EXPECT_EQ(test::error_of([&] { unwrap_key(base64::encode_url(t), prf, "u1", "cred-A"); }), refused) << i;
  }
  Bytes v2 = raw;
  v2[0] = 2;
  EXPECT_EQ(test::error_of([&] { unwrap_key(base64::encode_url(v2), prf, "u1", "cred-A"); }),
            "unknown wrapped history key");
  // The version byte is intact here, but 13 bytes are too few to be taken for a wrap; losing just
  // the last byte still gets as far as a failed opening.
  EXPECT_EQ(test::error_of([&] { unwrap_key(base64::encode_url(Bytes(raw.begin(), raw.begin() + 13)), prf, "u1", "cred-A"); }),
            "unknown wrapped history key");
  EXPECT_EQ(test::error_of([&] { unwrap_key(base64::encode_url(Bytes(raw.begin(), raw.end() - 1)), prf, "u1", "cred-A"); }),
            refused);
  EXPECT_THROW(unwrap_key("not base64!", prf, "u1", "cred-A"), Error);
  // A wrap of something that is not a 32-byte key is refused after opening.
  Stored odd{key.id, filled(16, 5)};
  EXPECT_EQ(test::error_of([&] { unwrap_key(wrap_key(odd, prf, "u1", "cred-A"), prf, "u1", "cred-A"); }),
            "history key of 16 bytes");
}

TEST(HistoryKey, BackupBlobOpensOnlyUnchangedForItsUserAndKey) {
  Stored key = new_key();
  const std::string text = R"({"v":1,"conversations":{}})";
  Bytes blob = seal_backup(key, "u1", text);
  // The text has 26 characters, so the blob is 4 + 12 + 26 + 16 = 58 bytes.
  ASSERT_EQ(blob.size(), 4 + 12 + text.size() + 16);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "KVH1");
  SecretBytes plain = open_backup(key, "u1", blob);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

  const std::string refused = "the history could not be decrypted";
  // Skips the four magic bytes, leaving 54 positions that must each break the opening.
  for (std::size_t i = 4; i < blob.size(); ++i) {
    Bytes t = blob;
    t[i] ^= 0x80;
    EXPECT_EQ(test::error_of([&] { open_backup(key, "u1", t); }), refused) << i;
  }
  EXPECT_EQ(test::error_of([&] { open_backup(key, "u2", blob); }), refused);
  EXPECT_EQ(test::error_of([&] { open_backup(new_key(), "u1", blob); }), refused);
  EXPECT_EQ(test::error_of([&] { open_backup(key, "u1", Bytes(blob.begin(), blob.end() - 1)); }), refused);
  // Twenty bytes pass the shape check and fail in decryption, while fifteen do not pass it, so the
  // minimum length lies between 16 and 20.
  EXPECT_EQ(test::error_of([&] { open_backup(key, "u1", Bytes(blob.begin(), blob.begin() + 20)); }), refused);
  EXPECT_EQ(test::error_of([&] { open_backup(key, "u1", Bytes(blob.begin(), blob.begin() + 15)); }),
            "unknown history backup");
  Bytes magic = blob;
  magic[3] = '2';
  EXPECT_EQ(test::error_of([&] { open_backup(key, "u1", magic); }), "unknown history backup");
}

TEST(HistoryKey, BackupRecordReadsWhatItWrites) {
  messenger::HistoryBackup b;
  messenger::ChatMessage m;
  m.id = "m1";
  m.seq = 4;
  // Two-byte UTF-8 and embedded quotes make the round trip depend on correct JSON escaping.
  m.body = "caf\xC3\xA9 \"q\"";
  m.file = messenger::FileRef{"f", "a.txt", 3, "text/plain", "a2V5", "00"};
  b.conversations.push_back({"c1", {m}});
  // A conversation without messages must survive too, hence the count of two after parsing.
  b.conversations.push_back({"c2", {}});
  std::string text = b.serialize();
  auto back = messenger::HistoryBackup::parse(text);
  EXPECT_EQ(back.serialize(), text);
  ASSERT_EQ(back.conversations.size(), 2u);
  EXPECT_EQ(back.conversations[0].second.at(0).file->key, "a2V5");
  // In turn: no version, a negative version, a list for the conversations, an object for a message
  // list, a repeated field, and a message with only an id.
  for (const char* bad : {R"({"conversations":{}})", R"({"v":-1,"conversations":{}})",
                          R"({"v":1,"conversations":[]})", R"({"v":1,"conversations":{"c":{}}})",
                          R"({"v":1,"v":1,"conversations":{}})", R"({"v":1,"conversations":{"c":[{"id":"x"}]}})"})
    EXPECT_THROW(messenger::HistoryBackup::parse(bad), Error) << bad;
  // The positional form works here as well, and parse returns version 7 without refusing it.
  EXPECT_EQ(messenger::HistoryBackup::parse(R"([7,{}])").v, 7u);
}
