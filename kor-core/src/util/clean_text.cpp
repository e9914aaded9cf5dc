/*
 * Decodes text into code points, drops or keeps each one, and encodes what is left. strip_controls
 * first makes the bytes valid UTF-8, then decides in one pass, from the last base character and
 * whether a mark may follow. trim_spaces shares the decoder but does not repair its input.
 */
#include "util/clean_text.hpp"

#include <vector>

#include "util/name_chars.hpp"
#include "util/utf8.hpp"

namespace kor::util {

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kZeroWidthNonJoiner = 0x200C;

// Skin tones: they extend the emoji before them.
bool is_emoji_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

// Needs valid UTF-8: the lead byte alone gives the length, and the bytes after it are taken
// unchecked. For E2 82 AC, n is 3 and c goes 0x2, 0x82, 0x20AC.
std::vector<char32_t> code_points(std::string_view valid) {
  std::vector<char32_t> out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto lead = static_cast<unsigned char>(valid[i]);
    size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace

bool is_format_control(char32_t c) { return is_format_char(c) && c != kZeroWidthJoiner && c != kZeroWidthNonJoiner; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string strip_controls(std::string_view text) {
  const std::vector<char32_t> chars = code_points(utf8::lossy(text));
  std::string out;
  out.reserve(text.size());
  // The last character kept that is not a mark or a skin tone, and whether a
  // combining mark here would sit on a character kept (not a space).
  char32_t base = 0;
  bool carries_marks = false;
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    bool keep;
    if (is_control(c) || is_hidden_in_names(c))
      keep = false;
    else if (c == kZeroWidthJoiner)
      keep = is_pictographic(base) && i + 1 < chars.size() && is_pictographic(chars[i + 1]);
    else if (is_combining_mark(c))
      keep = carries_marks;
    else
      keep = true;
    if (!keep) {
      // Marks after a dropped character must go too, or they would land on the character kept
      // before it.
      carries_marks = false;
      continue;
    }
    utf8::append(out, c);
    // A skin tone leaves base alone, so a joiner after an emoji and its tone still sees the emoji.
    if (is_emoji_modifier(c)) {
      carries_marks = true;
    } else if (!is_combining_mark(c)) {
      base = c;
      carries_marks = c != kZeroWidthJoiner && !is_space_separator(c);
    }
  }
  return out;
}

std::string trim_spaces(std::string_view text) {
  const std::vector<char32_t> chars = code_points(text);
  size_t first = 0, last = chars.size();
  while (first < last && is_space_separator(chars[first])) ++first;
  while (last > first && is_space_separator(chars[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) utf8::append(out, chars[i]);
  return out;
}

}  // namespace kor::util
