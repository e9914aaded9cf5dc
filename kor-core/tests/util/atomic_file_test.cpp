#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "util/atomic_file.hpp"
#include "util/error.hpp"

using namespace kor;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeWithModeAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("kor-atomic-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "device.json";
  EXPECT_EQ(fsx::tmp_sibling(target), dir / "device.tmp");
  fsx::write_atomic(target, "old", 0600, fsx::tmp_sibling(target));
  fsx::write_atomic(target, "new", 0600, fsx::tmp_sibling(target));
  EXPECT_EQ(fsx::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "device.tmp"));
  EXPECT_FALSE(fsx::read_file_if_exists(dir / "absent").has_value());
  fs::remove_all(dir);
}

TEST(AtomicFile, FailedWriteKeepsTheOldFile) {
  fs::path dir = fs::temp_directory_path() / ("kor-atomic2-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "x.json";
  fsx::write_atomic(target, "keep", 0600, fsx::tmp_sibling(target));
  try {
    fsx::write_atomic(target, "lost", 0600, dir / "missing-dir" / "x.tmp");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "writing " + (dir / "missing-dir" / "x.tmp").string());
  }
  EXPECT_EQ(fsx::read_file(target), "keep");
  fs::remove_all(dir);
}
