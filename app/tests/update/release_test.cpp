/*
 * Checks how a signed release answer becomes a trusted description: the base64 members are decoded
 * and verified against a PEM key, and the resulting text is parsed line by line into a Release.
 * Signature cases build their answers with freshly made keys, so both valid and mismatched pairs
 * can be produced. Parsing cases skip signing and feed text straight to parse_release. Most
 * failures are compared by exact message, so the tables fix which check reports first as well as
 * what is refused.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

#include "keys.hpp"
#include "kor_test/error_of.hpp"

namespace kor::update {
namespace {

using kor::test::error_of;
using test::TestKey;
using test::to_bytes;

// Has the length of a SHA-256 in hex, 64 digits, so cases that are about something else pass the
// digest rule.
const std::string kDigest(64, 'a');

// The text ends with a newline before extra is appended, so extra must consist of whole lines of
// its own.
std::string description(const std::string& extra = "") {
  return "format=1\nproduct=korvale\nchannel=stable\npublished=2025-03-01T09:30:00Z\n"
         "client_mac_version=2.10.0\nclient_mac_file=update-2.10.0.zip\nclient_mac_sha256=" +
         kDigest + "\nclient_mac_size=1234\n" + extra;
}

// The signature is over the plain text, not over its base64 form. Passing a sig made for another
// text gives a well-formed answer that must fail verification.
nlohmann::json answer(const std::string& release, const Bytes& sig) {
  return {{"release", base64::encode_std(to_bytes(release))}, {"signature", base64::encode_std(sig)}};
}

TEST(ReleaseSignature, GoodSignatureGivesTheExactText) {
  TestKey k;
  std::string text = description();
  EXPECT_EQ(verify_release_with(answer(text, k.sign(text)), k.public_pem()), text);
}

// Pairs of rows pin the order of checks. The oversized text reports its size only when correctly
// signed; with the signature of another text it reports the signature. The content of a
// description is therefore judged only after its origin is proved.
TEST(ReleaseSignature, RefusalsInTheirOrder) {
  TestKey k, other;
  std::string text = description();
  Bytes sig = k.sign(text);
  Bytes short_sig(sig.begin(), sig.end() - 1);
  Bytes long_sig = sig;
  long_sig.push_back(0);
  std::string big(65537, 'x');
  nlohmann::json unpadded = answer(text, sig);
  std::string s = unpadded["signature"];
  // 64 bytes encode to 88 characters ending in two padding signs. Cutting both leaves 86, and the
  // decoder's own message comes through instead of the signature one.
  unpadded["signature"] = s.substr(0, s.size() - 2);
  nlohmann::json broken = answer(text, sig);
  std::string r = broken["release"];
  // A newline is character code 10 and is put at index 8, which are the two numbers the expected
  // message carries.
  r[8] = '\n';
  broken["release"] = r;
  std::string latin1 = "\xff";
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string key;
    std::string error;
  } cases[] = {
      {"no members", nlohmann::json::object(), k.public_pem(), "release signature invalid"},
      {"not strings", {{"release", 5}, {"signature", nullptr}}, k.public_pem(), "release signature invalid"},
      {"63 bytes", answer(text, short_sig), k.public_pem(), "release signature invalid"},
      {"65 bytes", answer(text, long_sig), k.public_pem(), "release signature invalid"},
      {"other key", answer(text, sig), other.public_pem(), "release signature invalid"},
      {"byte added", answer(text + "\n", sig), k.public_pem(), "release signature invalid"},
      {"unpadded", unpadded, k.public_pem(), "Invalid padding"},
      {"line break", broken, k.public_pem(), "Invalid symbol 10, offset 8."},
      {"too large", answer(big, k.sign(big)), k.public_pem(), "release description invalid: too large"},
      {"unsigned too large", answer(big, sig), k.public_pem(), "release signature invalid"},
      {"not utf-8", answer(latin1, k.sign(latin1)), k.public_pem(), "release description invalid: not UTF-8"},
      {"bad key", answer(text, sig), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "release key unreadable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { verify_release_with(c.answer, c.key); }), c.error) << c.name;
}

TEST(ReleaseKey, BuiltInKeyReadsAndNonPointsAreRefused) {
  EXPECT_EQ(release_key().size(), 32u);
  // y = 2 is not the y of any curve point; y = p is out of range.
  Bytes der = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  // Both keys are the 12 header bytes plus 32 key bytes, 44 in all, so the length is right and
  // only the value can be refused. The number is stored lowest byte first: 2 then zeros, or 0xED,
  // thirty 0xFF and 0x7F for p.
  Bytes not_point = der, out_of_range = der;
  not_point.push_back(2);
  not_point.resize(44, 0);
  out_of_range.push_back(0xED);
  out_of_range.resize(43, 0xFF);
  out_of_range.push_back(0x7F);
  for (const Bytes& b : {not_point, out_of_range}) {
    std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base64::encode_std(b) + "\n-----END PUBLIC KEY-----\n";
    EXPECT_EQ(error_of([&] { release_key_from(pem); }), "release key unreadable");
  }
  TestKey k;
  std::string crlf = k.public_pem();
  // The insert moves the newline to at + 1, so the search resumes at at + 2. Resuming any earlier
  // would find the same newline again and never end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  EXPECT_EQ(release_key_from(crlf).size(), 32u);
}

TEST(ReleaseDescription, ReadsTheOfferedPackage) {
  // Only the first equals sign splits a line, so the notes keep a=b. The mixed CRLF and LF blank
  // lines at the end are accepted.
  Release r = parse_release(description("notes=a=b\nseverity=security\r\n\r\n\n\n"));
  ASSERT_TRUE(r.client_mac);
  EXPECT_EQ(r.client_mac->version.text(), "2.10.0");
  EXPECT_EQ(r.client_mac->file, "update-2.10.0.zip");
  EXPECT_EQ(r.client_mac->size, 1234u);
  EXPECT_EQ(r.notes, "a=b");
  EXPECT_EQ(r.severity, "security");
  EXPECT_EQ(r.published.secs, 1740821400);
  EXPECT_FALSE(r.client_win);
  std::string crlf = description("notes=\n");
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // With CRLF line ends the package must come out equal, so no carriage return may stay in a
  // value; empty notes are allowed too.
  Release c = parse_release(crlf);
  EXPECT_EQ(c.notes, "");
  EXPECT_EQ(c.client_mac, r.client_mac);
}

TEST(ReleaseDescription, KeyRulesInOrder) {
  const std::string base = "format=1\nproduct=korvale\nchannel=beta\npublished=2025-03-01T09:30:00+02:00\n";
  // Writes the four package lines together, so a row can spoil one field while the other three
  // stay valid.
  auto mac = [](const std::string& v, const std::string& f, const std::string& d, const std::string& s) {
    return "client_mac_version=" + v + "\nclient_mac_file=" + f + "\nclient_mac_sha256=" + d + "\nclient_mac_size=" + s + "\n";
  };
  // Rows go from missing or misplaced header keys to the package fields. Limits are tested on both
  // sides: a file name of 128 characters passes and 129 fails; size 18446744073709551615, the
  // largest 64-bit value, passes and one more fails. A client_mac_file without a
  // client_mac_version is not judged, so even a bad name passes there.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "format"},
      {"format = 1\nproduct=korvale\n", "format"},
      {"format=1\nformat=1\n", "key format"},
      {"=x\n", "key "},
      {"format=1\nnoequals\n", "line noequals"},
      {"format=1\nproduct=Korvale\n", "product"},
      {"format=1\nproduct=korvale\nchannel=nightly\n", "channel"},
      {"format=1\nproduct=korvale\nchannel=beta\n", "published"},
      {"format=1\nproduct=korvale\nchannel=beta\npublished=2025-02-30T00:00:00Z\n", "published"},
      {base + "severity=urgent\n", "severity"},
      {base, ""},
      {base + "client_win_version=1.2\n", "version 1.2"},
      {base + "client_mac_file=bad name\n", ""},
      {base + mac("0.0.0", "a", kDigest, "+5"), ""},
      {base + mac("99999.99999.99999", "update-2.10.0.zip", std::string(64, 'A'), "18446744073709551615"), ""},
      {base + mac("1.2.3.4", "a", kDigest, "1"), "version 1.2.3.4"},
      {base + mac("01.2.3", "a", kDigest, "1"), "version 01.2.3"},
      {base + mac("1.2.03", "a", kDigest, "1"), "version 1.2.03"},
      {base + mac("100000.0.0", "a", kDigest, "1"), "version 100000.0.0"},
      {base + mac("+1.2.3", "a", kDigest, "1"), "version +1.2.3"},
      {base + mac("1.2.3 ", "a", kDigest, "1"), "version 1.2.3 "},
      {base + mac("1.2.3", "", kDigest, "1"), "client_mac_file"},
      {base + mac("1.2.3", ".a", kDigest, "1"), "client_mac_file"},
      {base + mac("1.2.3", "a..b", kDigest, "1"), "client_mac_file"},
      {base + mac("1.2.3", "a/b", kDigest, "1"), "client_mac_file"},
      {base + mac("1.2.3", "a b", kDigest, "1"), "client_mac_file"},
      {base + mac("1.2.3", std::string(129, 'a'), kDigest, "1"), "client_mac_file"},
      {base + mac("1.2.3", std::string(128, 'a'), kDigest, "1"), ""},
      {base + mac("1.2.3", "a", std::string(63, 'a'), "1"), "client_mac_sha256"},
      {base + mac("1.2.3", "a", std::string(65, 'a'), "1"), "client_mac_sha256"},
      {base + mac("1.2.3", "a", std::string(63, 'a') + "g", "1"), "client_mac_sha256"},
      {base + mac("1.2.3", "a", kDigest, "0"), "client_mac_size"},
      {base + mac("1.2.3", "a", kDigest, "-1"), "client_mac_size"},
      {base + mac("1.2.3", "a", kDigest, " 1"), "client_mac_size"},
      {base + mac("1.2.3", "a", kDigest, "18446744073709551616"), "client_mac_size"},
      {base + "min_server_for_client=2\n", "version 2"},
      {base + "min_server_for_client=2.0.0\nunknown=1\n", ""},
  };
  for (const auto& c : cases) {
    std::string got = error_of([&] { parse_release(c.text); });
    // An accepted text yields an empty string from error_of; a refused one yields the common
    // prefix followed by the key, line or version at fault.
    EXPECT_EQ(got, c.error.empty() ? "" : "release description invalid: " + c.error) << c.text;
  }
  // Upper-case digits are accepted but stored in lower case, so the digest has one form to
  // compare.
  Release caps = parse_release(base + mac("1.2.3", "a", std::string(64, 'F'), "1"));
  EXPECT_EQ(caps.client_mac->sha256, std::string(64, 'f'));
}

// 11:30:00.5 at +02:00 is 09:30:00.5 UTC: the same whole second as the first time, but later by
// its fraction. The offset needs its colon and the date its T.
TEST(ReleaseDescription, PublishedIsAnInstant) {
  auto a = parse_date_time("2025-03-01T09:30:00Z");
  auto b = parse_date_time("2025-03-01T11:30:00.5+02:00");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->secs, b->secs);
  EXPECT_LT(*a, *b);
  EXPECT_FALSE(parse_date_time("2025-03-01 09:30:00"));
  EXPECT_FALSE(parse_date_time("2025-03-01T09:30:00+0200"));
}

TEST(UpdateErrorForms, TextAndDebug) {
  // The debug form quotes the detail after the kind, and a kind without detail stands alone;
  // what() gives the readable sentence instead.
  EXPECT_EQ(UpdateError(UpdateErrorKind::Malformed, "format").debug(), "Malformed(\"format\")");
  EXPECT_EQ(UpdateError(UpdateErrorKind::Rollback).debug(), "Rollback");
  EXPECT_EQ(std::string(UpdateError(UpdateErrorKind::UnexpectedFile, "x").what()), "unexpected file in archive: x");
}

}  // namespace
}  // namespace kor::update
