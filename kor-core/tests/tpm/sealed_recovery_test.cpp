// Telling a damaged sealed file from a fault that may pass, and keeping
// damaged files aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kor_test/temp_tree.hpp"
#include "tpm/sealed.hpp"
#include "tpm/sealed_recovery.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::devicekey;
namespace fs = std::filesystem;

namespace {

using kor::test::TempTree;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SealedRecovery, OpeningTellsMissingOpenedAndDamagedApart) {
  TempTree f;
  const fs::path file = f.path / "x.secret";
  EXPECT_EQ(open_sealed_or_damaged(file).status, SealedOpening::Missing);
  write_sealed(file, Bytes{1, 2, 3});
  auto opened = open_sealed_or_damaged(file);
  ASSERT_EQ(opened.status, SealedOpening::Opened);
  EXPECT_EQ(Bytes(opened.plaintext.begin(), opened.plaintext.end()), (Bytes{1, 2, 3}));
  std::ofstream(file) << "garbage";
  auto damaged = open_sealed_or_damaged(file);
  EXPECT_EQ(damaged.status, SealedOpening::Damaged);
  EXPECT_EQ(damaged.damage, "not a sealed file");
  // A read error is no verdict on the file.
  fs::remove(file);
  fs::create_symlink("x.secret", file);
  EXPECT_THROW(open_sealed_or_damaged(file), Error);
}

TEST(SealedRecovery, DamagedCopiesNeverReplaceEachOther) {
  TempTree f;
  const fs::path file = f.path / "x.secret";
  std::vector<fs::path> kept;
  for (const char* content : {"first", "second", "third"}) {
    std::ofstream(file) << content;
    kept.push_back(keep_damaged_aside(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(kept.back().parent_path(), f.path);
    EXPECT_EQ(kept.back().filename().string().rfind("x.secret.damaged-", 0), 0u);
  }
  EXPECT_EQ(bytes_of(kept[0]), "first");
  EXPECT_EQ(bytes_of(kept[1]), "second");
  EXPECT_EQ(bytes_of(kept[2]), "third");
  // Nothing left to move.
  EXPECT_THROW(keep_damaged_aside(file), Error);
}
