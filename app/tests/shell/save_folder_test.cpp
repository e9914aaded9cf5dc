// Where the save dialog opens: the Downloads folder the user's folder settings
// name, the home folder when there is none, never the working folder.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "shell/gtk_shell.hpp"

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  bool setting;        // user-dirs.dirs names a Downloads folder
  bool folder_exists;  // and that folder is there
  bool downloads;      // the dialog opens there (else in the home folder)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SaveFolder : public testing::TestWithParam<Case> {
 protected:
  // GLib reads the home and configuration folders once per process: one pair for all cases.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("kor-save-folder-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "work");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::current_path(root_ / "work");
  }
  static void TearDownTestSuite() {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root_);
  }
  static inline fs::path root_;
};

TEST_P(SaveFolder, FollowsTheUsersFolderSettings) {
  const Case& c = GetParam();
  const fs::path home = root_ / "home";
  const fs::path downloads = home / "Téléchargements";
  fs::remove(root_ / "config" / "user-dirs.dirs");
  fs::remove_all(downloads);
  if (c.setting) std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  if (c.folder_exists) fs::create_directories(downloads);
  g_reload_user_special_dirs_cache();

  EXPECT_EQ(kor::lib::save_dialog_folder(), c.downloads ? downloads : home);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFolder,
                         testing::Values(Case{"Named", true, true, true},
                                         Case{"NamedButMissing", true, false, false},
                                         Case{"NoSetting", false, false, false}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
