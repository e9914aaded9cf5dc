/*
 * Checks how an update archive is accepted: its size and SHA-256 against the release's package,
 * the reading of its ZIP entries, and the set of entry names. The archives are built in memory by
 * make_zip, whose optional fields let an entry declare a wrong size or method. Failures are
 * compared by message through error_of, where an empty string stands for success.
 */
#include "update/archive.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kor_test/error_of.hpp"
#include "util/bytes.hpp"
#include "zip_writer.hpp"

namespace kor::update {
namespace {

using kor::test::error_of;
using zipw::make_zip;
using zipw::ZipEntry;

std::vector<ZipEntry> bundle_entries() {
  std::vector<ZipEntry> v;
  for (auto n : kBundleFiles) v.push_back({std::string(n), "data of " + std::string(n), true});
  return v;
}

TEST(Archive, SizeAndDigest) {
  std::string a = "archive bytes";
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(a.data(), a.size(), md, &len, EVP_sha256(), nullptr);
  ReleasePackage p{{1, 0, 0}, "a.zip", hex_encode(md, len), a.size()};
  EXPECT_EQ(error_of([&] { verify_archive(p, a); }), "");
  EXPECT_EQ(error_of([&] { verify_archive(p, a + "x"); }), "archive size differs");
  EXPECT_EQ(error_of([&] { verify_archive(p, a.substr(1)); }), "archive size differs");
  std::string changed = a;
  // One flipped bit keeps the length, so the size check passes and the digest has to decide.
  changed[3] ^= 1;
  EXPECT_EQ(error_of([&] { verify_archive(p, changed); }), "archive SHA-256 differs");
}

TEST(Archive, ReadsEntriesInOrder) {
  auto v = bundle_entries();
  // One stored entry among deflated ones covers both methods. The bytes appended below mean that
  // the end record is not the last thing in the input.
  v[1].deflate = false;
  auto entries = read_archive(make_zip(v) + "trailing comment-like bytes");
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].name, v[i].name);
    EXPECT_EQ(entries[i].data, v[i].data);
  }
  EXPECT_EQ(error_of([&] { check_entry_names(entries); }), "");
}

TEST(Archive, Refusals) {
  std::string big(1 << 20, 'z');
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  } cases[] = {
      {"21 bytes", std::string(21, 'P'), "not a ZIP archive"},
      {"no end record", std::string(100, 'x'), "not a ZIP archive"},
      {"stored size differs", make_zip({{"a", "abc", false, 4}}), "a: size differs"},
      {"inflates to more", make_zip({{"a", "abcdef", true, 3}}), "a: size differs"},
      {"zip bomb", make_zip({{"a", big, true, 1000}}), "a: size differs"},
      {"method 12", make_zip({{"a", "abc", false, std::nullopt, 12}}), "a: compression 12 not supported"},
      {"bad name", make_zip({{"a\xff", "abc"}}), "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_archive(c.archive); }), c.error) << c.name;

  std::string corrupt = make_zip({{"a", "abcabcabc", true}});
  // The local header takes 30 bytes and the name "a" one more, so the deflate data starts at 31.
  // 0xFF there selects block type 3, which deflate reserves.
  corrupt[30 + 1] = static_cast<char>(0xFF);
  corrupt[30 + 2] = static_cast<char>(0xFF);
  EXPECT_EQ(error_of([&] { read_archive(corrupt); }), "corrupt deflate stream");

  std::string truncated = make_zip({{"a", "abc"}});
  // Joins the first 20 bytes to the 22-byte end record, which then points to a directory that does
  // not fit into these 42 bytes.
  std::string cut = truncated.substr(0, 20) + truncated.substr(truncated.size() - 22);
  EXPECT_NE(error_of([&] { read_archive(cut); }), "");

  // The inflated total of all entries is bounded too.
  EXPECT_EQ(error_of([&] { read_archive(make_zip({{"a", big, true}}), 1000); }), "a: size differs");
}

TEST(Archive, EmptyEndRecordReadsAsNoEntries) {
  std::string empty = make_zip({});
  // An end record without a comment is 22 bytes, the smallest ZIP there is; the 21-byte case above
  // falls one short.
  ASSERT_EQ(empty.size(), 22u);
  EXPECT_TRUE(read_archive(empty).empty());
}

TEST(Archive, EntryNames) {
  auto e = read_archive(make_zip(bundle_entries()));
  auto upper = e;
  upper[0].name = "Korvale.app/Contents/info.plist";
  EXPECT_EQ(error_of([&] { check_entry_names(upper); }), "unexpected file in archive: Korvale.app/Contents/info.plist");
  auto twice = e;
  // The count stays at four and each name is a known one, so only the check for duplicates can
  // refuse this.
  twice[3].name = twice[0].name;
  EXPECT_EQ(error_of([&] { check_entry_names(twice); }), "the update has a file twice: Korvale.app/Contents/Info.plist");
}

}  // namespace
}  // namespace kor::update
