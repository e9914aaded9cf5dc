// Unicode character classes for cleaning names other people choose, taken
// from the Unicode Character Database (name_chars.cpp is generated).
#pragma once

namespace kor::util {

// General category Cf: invisible characters that format the text around them.
bool is_format_char(char32_t c);
// What a name never keeps: every Cf character but the zero-width joiner,
// every default-ignorable code point but the variation selectors (Hangul
// fillers, the combining grapheme joiner, unassigned ones), the Braille
// blank, overlay marks (which strike through the character before them) and
// enclosing marks but the emoji keycap.
bool is_hidden_in_names(char32_t c);
// General categories Mn and Me: marks drawn on the character before them.
bool is_combining_mark(char32_t c);
// Extended_Pictographic: the characters emoji sequences join.
bool is_pictographic(char32_t c);
// General category Zs.
bool is_space_separator(char32_t c);

}  // namespace kor::util
