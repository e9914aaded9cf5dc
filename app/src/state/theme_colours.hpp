// The colours of the front end's themes that the program paints itself,
// before a page of that theme has drawn its first frame.
#pragma once

#include <array>
#include <string>

namespace kor::lib {

// The surface colour ({red, green, blue}) of a theme, as the front end's
// style sheet gives it ("--surface"); the default theme's for an unknown
// or empty name, as the front end does.
std::array<unsigned char, 3> theme_surface(const std::string& theme);

}  // namespace kor::lib
