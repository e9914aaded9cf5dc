/*
 * Picks the colour by exact, case-sensitive comparison; "blackdark" has no test of its own and
 * takes the fallback.
 */
#include "state/theme_colours.hpp"

namespace kor::lib {

std::array<unsigned char, 3> theme_surface(const std::string& theme) {
  if (theme == "midnight") return {0x15, 0x1D, 0x2C};
  if (theme == "light") return {0xFF, 0xFF, 0xFF};
  if (theme == "pearl") return {0xFB, 0xFA, 0xF7};
  return {0x12, 0x14, 0x18};  // "blackdark"
}

}  // namespace kor::lib
