// The entry that starts the program at login: where it goes, and that the
// desktop's own reader starts exactly the program it names, whatever
// characters the program's path holds; turning it off removes it.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kor_test/temp_tree.hpp"
#include "shell/desktop_entry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using kor::test::TempTree;

TEST(OpenAtLogin, TheFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* config_home;
    const char* home;
    const char* folder;
  };
  for (const Case& c : {Case{"/x/conf", "/home/u", "/x/conf/autostart"}, Case{"", "/home/u", "/home/u/.config/autostart"},
                        Case{nullptr, "/home/u", "/home/u/.config/autostart"},
                        // A relative XDG_CONFIG_HOME is invalid and ignored.
                        Case{"conf", "/home/u", "/home/u/.config/autostart"}, Case{nullptr, nullptr, ""},
                        Case{"", "relative", ""}}) {
    SCOPED_TRACE(std::string(c.config_home ? c.config_home : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(kor::lib::autostart_folder(c.config_home, c.home), fs::path(c.folder));
  }
}

// The desktop's reader (GIO) parses the entry and starts its program, which
// leaves its arguments in a file: a quoting fault starts nothing, another
// program, or the program with extra arguments.
TEST(OpenAtLogin, TheEntryStartsTheProgramWhateverItsPathHolds) {
  TempTree t;
  const fs::path autostart = t.path / "config dir/autostart";
  for (const char* name : {"korvale", "Kor vale 100% \"q\" $HOME `id` back\\slash it's; é&", "a%%b %u %f"}) {
    SCOPED_TRACE(name);
    const fs::path folder = t.path / "in a folder with spaces $PATH";
    fs::create_directories(folder);
    const fs::path program = folder / name;
    const fs::path marker = t.path / "started";
    fs::remove(marker);
    std::ofstream(program) << "#!/bin/sh\necho \"$#:$0\" > '" << marker.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_EQ(kor::lib::set_autostart(autostart, "Korvale", "app.test.Korvale", program, true), std::nullopt);
    const fs::path entry = autostart / "app.test.Korvale.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(slurp(entry).find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << slurp(entry);
    GError* err = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
    g_clear_error(&err);
    g_object_unref(info);
    for (int i = 0; i < 1200 && slurp(marker).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slurp(marker), "0:" + program.string() + "\n") << slurp(entry);
  }

  // Off: the entry goes; off again is no failure.
  const fs::path entry = autostart / "app.test.Korvale.desktop";
  EXPECT_EQ(kor::lib::set_autostart(autostart, "Korvale", "app.test.Korvale", "/unused", false), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(kor::lib::set_autostart(autostart, "Korvale", "app.test.Korvale", "/unused", false), std::nullopt);
}

TEST(OpenAtLogin, APathNoEntryCanCarryIsRefusedAndNothingIsWritten) {
  TempTree t;
  for (const char* path : {"/opt/kor\nExec=/bin/evil", "relative/korvale", "/opt/\xff\xfe/korvale"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(kor::lib::set_autostart(t.path, "Korvale", "app.test.Korvale", path, true), std::nullopt);
    EXPECT_FALSE(fs::exists(t.path / "app.test.Korvale.desktop"));
  }
}

}  // namespace
