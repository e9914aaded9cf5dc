// Under the common umask 022, the data and configuration folders are made
// 0700 and the files the program writes there 0600: other local users read
// nothing of the user, the server or the device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../dispatch/harness.hpp"
#include "enroll/devicestate.hpp"
#include "state/prefs.hpp"
#include "update/check.hpp"
#include "update/state.hpp"

namespace kor::test {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Umask {
  mode_t old = ::umask(022);
  ~Umask() { ::umask(old); }
};

TEST(PrivateFiles, FoldersAre0700AndFiles0600) {
  Umask common;
  Harness h;
  lib::store_prefs(h.shell, lib::Prefs{});
  const auto profile = lib::profile_dir(h.app);
  enroll::DeviceState device;
  device.user = "ann";
  device.server_name = "example";
  device.save(profile);
  const auto state = update::state_path(h.app);
  update::store_saved(update::Saved{}, state);
  update::log(state, "check: nothing offered");

  for (const auto& folder : {h.shell.config_dir(), profile}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const auto& file : {h.shell.config_dir() / "prefs.json", profile / "device.json",
                           profile / "update-state.json", profile / "update.log"})
    EXPECT_EQ(mode_of(file), 0600u) << file;

  // A folder an earlier version left open is narrowed on the next write.
  ASSERT_EQ(::chmod(profile.c_str(), 0755), 0);
  device.save(profile);
  EXPECT_EQ(mode_of(profile), 0700u);
}

}  // namespace
}  // namespace kor::test
