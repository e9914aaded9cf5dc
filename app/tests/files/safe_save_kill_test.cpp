// Saves of a received file killed at random moments: once the next save has
// run, no part of a killed save is left in the folder (they hold decrypted
// bytes), the part of a live save and files of other programs stay, and the
// target is always one whole version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "messaging/safe_save.hpp"
#include "util/atomic_file.hpp"

using namespace kor;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void save(const fs::path& target, const std::string& data) {
  lib::SafeSave s(target);
  s.write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  s.commit();
}

}  // namespace

TEST(SafeSave, KilledSavesLeaveNoPartBehind) {
  char tmpl[] = "/tmp/kor-safe-save-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path target = dir / "report.pdf";
  std::ofstream(dir / "movie.mkv.part") << "another program's download";
  const std::string whole(1 << 20, 'w');
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) {
        lib::SafeSave s(target);
        for (size_t at = 0; at < whole.size(); at += 65536) {
          s.write(reinterpret_cast<const std::uint8_t*>(whole.data() + at), 65536);
          ::usleep(300);
        }
        s.commit();
      }
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (fs::exists(target)) { EXPECT_EQ(fs::file_size(target), whole.size()); }
  }

  // A save in progress here keeps its part while another save runs.
  lib::SafeSave live(dir / "notes.txt");
  save(target, whole);
  EXPECT_EQ(fsx::read_file(target), whole);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"movie.mkv.part", live.part().filename().string(), "report.pdf"}));
  fs::remove_all(dir);
}
