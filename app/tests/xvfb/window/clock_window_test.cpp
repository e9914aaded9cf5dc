// The page writes times on the system's clock: the web view takes its
// language from the locale the program starts in, and that language tells a
// 12-hour clock from a 24-hour one.
#include <gtest/gtest.h>

#include "harness.hpp"

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

using namespace kor::windowtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Locale {
  const char* lang;
  const char* clock;
};

void PrintTo(const Locale& l, std::ostream* os) { *os << l.lang; }

class SystemClock : public testing::TestWithParam<Locale> {};

TEST_P(SystemClock, ThePageReadsTheClockOfTheSystemsLocale) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (access("/usr/bin/localedef", X_OK) != 0) GTEST_SKIP() << "localedef is not installed (package locales)";
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  // The locale, built in the run's folder: a machine may have only C's installed.
  const std::string lang = GetParam().lang;
  Home h("window/clock_probe.js");
  fs::path locales = h.dir / "locales";
  fs::create_directories(locales);
  const std::string name = lang.substr(0, lang.find('.'));
  pid_t build = spawn({"/usr/bin/localedef", "-i", name, "-f", "UTF-8", (locales / lang).string()}, {},
                      (h.dir / "localedef.log").string());
  ASSERT_TRUE(wait_exit(build, 60s));
  ASSERT_TRUE(fs::exists(locales / lang)) << slurp(h.dir / "localedef.log");
  auto env = h.env(x.display, "disabled:");
  env.emplace_back("LOCPATH=" + locales.string());
  // Only LANG speaks: the variables that would come before it are emptied.
  for (const char* emptied : {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LC_TIME="}) env.emplace_back(emptied);
  env.emplace_back("LANG=" + lang);
  pid_t app = spawn({KORVALE_BIN}, env, (h.dir / "korvale.log").string());
  bool exited = wait_exit(app, 120s);
  if (!exited) stop(app);
  std::string report = slurp(h.dir / "report.txt");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << slurp(h.dir / "korvale.log");
  EXPECT_NE(report.find(std::string(R"("clock":")") + GetParam().clock + "\""), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Locales, SystemClock,
                         testing::Values(Locale{"en_US.UTF-8", "h12"}, Locale{"en_GB.UTF-8", "h23"}),
                         [](const testing::TestParamInfo<Locale>& info) {
                           std::string name = info.param.lang;
                           return name.substr(0, name.find('.')).replace(2, 1, "");
                         });

}  // namespace
