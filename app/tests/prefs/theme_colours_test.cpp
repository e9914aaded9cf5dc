// The colours the program paints before a page draws are those of the
// front end's style sheet, theme by theme.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "state/theme_colours.hpp"

namespace {

// The "--surface" of the theme's block in the style sheet, as 0xRRGGBB.
long sheet_surface(const std::string& sheet, const std::string& theme) {
  const auto block = sheet.find("[data-theme=\"" + theme + "\"]");
  if (block == std::string::npos) return -1;
  const auto at = sheet.find("--surface:", block);
  if (at == std::string::npos) return -1;
  unsigned value = 0;
  if (std::sscanf(sheet.c_str() + at, "--surface: #%6x", &value) != 1) return -1;
  return static_cast<long>(value);
}

}  // namespace

TEST(ThemeColours, TheSurfaceOfEveryThemeIsTheStyleSheets) {
  std::ifstream in(std::string(KOR_SOURCE_DIR) + "/ui/src/styles/base.css");
  std::stringstream sheet;
  sheet << in.rdbuf();
  for (const std::string theme : {"blackdark", "midnight", "light", "pearl"}) {
    auto [r, g, b] = kor::lib::theme_surface(theme);
    EXPECT_EQ(sheet_surface(sheet.str(), theme), (long{r} << 16) | (long{g} << 8) | long{b}) << theme;
  }
  // The front end's default for a name it does not know.
  EXPECT_EQ(kor::lib::theme_surface(""), kor::lib::theme_surface("blackdark"));
  EXPECT_EQ(kor::lib::theme_surface("sepia"), kor::lib::theme_surface("blackdark"));
}
