// Names that other people choose, cleaned of the characters that hide,
// reorder or disguise the text around them.
#pragma once

#include <string>
#include <string_view>

namespace kor::util {

// Every invisible format character (general category Cf: bidirectional
// marks, embeddings, overrides and isolates, zero-width spaces, word
// joiners, the byte order mark, soft hyphens, tags...) but the zero-width
// joiner and non-joiner, which emoji sequences and scripts need.
bool is_format_control(char32_t c);
// C0 and C1 controls, DEL, and the line and paragraph separators.
bool is_control(char32_t c);
// The text as lossy UTF-8 as a name is shown: without controls, format
// characters, fillers, overlay and enclosing marks (name_chars.hpp), without
// a combining mark that sits on nothing kept (at the start, after a space
// or after a character taken out), and without zero-width joiners and
// non-joiners, but for a joiner between two emoji. Cleaning a cleaned text
// changes nothing.
std::string strip_controls(std::string_view text);
// A valid UTF-8 text without the spaces (general category Zs) at either end.
std::string trim_spaces(std::string_view text);

}  // namespace kor::util
