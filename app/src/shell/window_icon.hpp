// The default window icon: the product logo on its dark rounded square, 32 by
// 32 pixels, 8-bit RGBA (not premultiplied), rows from the top. Read-only data
// that the shell lends to the toolkit.
#pragma once

namespace kor::lib {

inline constexpr int kWindowIconSize = 32;
extern const unsigned char kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

// The same drawing as SVG, installed as the desktop entry's icon.
extern const char kWindowIconSvg[];

}  // namespace kor::lib
