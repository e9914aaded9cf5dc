// Names that other people choose, cleaned of the characters that hide,
// reorder or disguise the text around them.
#pragma once

#include <string>
#include <string_view>

namespace kor::util {

// Bidirectional marks, embeddings, overrides and isolates, and the other
// invisible format characters (zero-width space, word joiners, the byte
// order mark, interlinear annotation marks). The zero-width joiner and
// non-joiner are not among them: emoji sequences and scripts need them.
bool is_format_control(char32_t c);
// C0 and C1 controls, DEL, and the line and paragraph separators.
bool is_control(char32_t c);
// The text as lossy UTF-8 without controls and format controls.
std::string strip_controls(std::string_view text);

}  // namespace kor::util
