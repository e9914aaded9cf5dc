// Sealed journals: what was appended reads back in order, and a file cut or
// damaged anywhere gives the whole entries before the damage, never more,
// never an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "kor_test/temp_tree.hpp"
#include "tpm/sealed_journal.hpp"
#include "util/atomic_file.hpp"

using namespace kor;
using namespace kor::devicekey;
namespace fs = std::filesystem;

namespace {

using TempDir = test::TempTree;

std::vector<std::string> entries_of(const SecureEnclaveKey& key, const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& e : read_sealed_entries(key, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
    out.emplace_back(e.begin(), e.end());
  return out;
}

void append(Sealer& sealer, const fs::path& file, const std::string& text) {
  append_sealed_entry(sealer, file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

TEST(SealedJournal, EveryCutOrDamageKeepsTheWholeEntriesBeforeIt) {
  TempDir t;
  const fs::path file = t.path / "j.secret";
  auto key = secrets_key(file);
  Sealer sealer(key->public_key());
  const std::vector<std::string> texts = {"first", "", std::string(600, 'x')};
  std::vector<size_t> ends;  // where each entry ends in the file
  for (const auto& text : texts) {
    append(sealer, file, text);
    ends.push_back(fs::file_size(file));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string whole = fsx::read_file(file);
  EXPECT_EQ(whole.find("first"), std::string::npos) << "an entry in the clear";
  EXPECT_EQ(entries_of(*key, whole), texts);

  auto whole_before = [&](size_t at) {
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
  };
  // A kill at any byte of an append.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    auto got = entries_of(*key, whole.substr(0, cut));
    ASSERT_EQ(got, std::vector<std::string>(texts.begin(), texts.begin() + whole_before(cut)));
  }
  // One flipped bit anywhere: the entries before the one it falls in.
  for (size_t at = 0; at < whole.size(); at += 7) {
    SCOPED_TRACE("damage at " + std::to_string(at));
    std::string bad = whole;
    bad[at] ^= 0x10;
    ASSERT_EQ(entries_of(*key, bad), std::vector<std::string>(texts.begin(), texts.begin() + whole_before(at)));
  }
  // Lengths that lie, and a file of another folder's key.
  EXPECT_EQ(entries_of(*key, whole + std::string("\xff\xff\xff\xff", 4) + "tail"), texts);
  EXPECT_EQ(entries_of(*key, whole + std::string("\x00\x00\x00\x00", 4)), texts);
  TempDir other;
  EXPECT_TRUE(entries_of(*secrets_key(other.path / "j.secret"), whole).empty());
}
