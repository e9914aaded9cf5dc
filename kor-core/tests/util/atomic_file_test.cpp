#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>

#include "kor_test/processes.hpp"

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

TEST(AtomicFile, NextWriteRemovesOnlyTheTemporariesOfDeadWriters) {
  fs::path dir = fs::temp_directory_path() / ("kor-atomic3-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path target = dir / "messages.secret";
  fs::path dead = test::killed_writer([&] { return fsx::unique_tmp_sibling(target); });
  ASSERT_TRUE(fs::exists(dead)) << dead;
  std::string name = dead.filename().string();  // "messages.<pid>-<n>.tmp"
  const std::string gone = name.substr(9, name.find('-') - 9);
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> removed = {name, "messages." + gone + "-5.tmp"};
  const std::vector<std::string> kept = {
      "messages.1-3.tmp",                   // a live process (init)
      "messages." + own + "-999.tmp",       // this process: perhaps another thread's
      "messages." + gone + "-77.tmp",       // locked below by a live writer
      "messages.tmp", "messages." + gone + ".tmp", "messages.x-1.tmp", "messages.-1.tmp",
      "messages." + gone + "-.tmp", "messages." + gone + "-1.tmp.keep", "other." + gone + "-1.tmp",
  };
  for (const auto& n : removed) std::ofstream(dir / n) << "x";
  for (const auto& n : kept) std::ofstream(dir / n) << "x";
  int held = ::open((dir / ("messages." + gone + "-77.tmp")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  fsx::replace_file(target, "new", 0600);
  EXPECT_EQ(fsx::read_file(target), "new");
  for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  ::close(held);
  fsx::replace_file(target, "newer", 0600);
  EXPECT_FALSE(fs::exists(dir / ("messages." + gone + "-77.tmp")));
  fs::remove_all(dir);
}

TEST(AtomicFile, WriterFilesOfAnyNameGoOnlyWhenTheirWriterIsDead) {
  fs::path dir = fs::temp_directory_path() / ("kor-atomic4-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path dead = test::killed_writer([&] { return fsx::unique_writer_sibling(dir / "photo.jpg", ".part"); });
  ASSERT_TRUE(fs::exists(dead)) << dead;
  const std::string name = dead.filename().string();  // "photo.jpg.<pid>-<n>.part"
  const std::string gone = name.substr(10, name.find('-') - 10);
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> removed = {name, "a report.pdf." + gone + "-3.part"};
  const std::vector<std::string> kept = {
      "movie.mkv.part",                 // another program's download
      "photo.jpg." + own + "-2.part",   // this process
      "photo.jpg.1-2.part",             // a live process (init)
      "photo.jpg." + gone + "-2.tmp", "photo.jpg." + gone + ".part", ".part", "x." + gone + "-1.part.keep",
  };
  for (const auto& n : removed) std::ofstream(dir / n) << "x";
  for (const auto& n : kept) std::ofstream(dir / n) << "x";
  fsx::remove_stale_writer_files(dir, ".part");
  for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  fs::remove_all(dir);
}
