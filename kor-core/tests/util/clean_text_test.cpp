/*
 * Checks how names are cleaned, by examples and then against the Unicode data. A table feeds
 * util::strip_controls names with invisible, overlaying or misplaced characters beside sequences
 * that must survive, such as joined emoji. util::trim_spaces is checked separately, since
 * stripping leaves spaces in place. The last test reads the installed UnicodeData.txt and compares
 * the three character classes with its categories.
 */
#include "util/clean_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/name_chars.hpp"
#include "util/utf8.hpp"

using namespace kor;

namespace {

std::string utf8_of(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

struct NameCase {
  const char* what;
  const char* in;
  const char* out;
};

}  // namespace

// What a name keeps of the characters someone could use to make two names
// look alike, or a name look like something else; cleaning twice is
// cleaning once.
TEST(CleanText, NamesCannotHide) {
  // Several cases depend on neighbours. A mark directly after a letter stays, but in "e", U+200B,
  // U+0301, U+0302 the marks go with the removed character instead of landing on the e. A
  // zero-width joiner stays only between emoji, also after a skin tone or variation selector, and
  // of two in a row one is kept. The literal for the controls is split because \x07 followed
  // directly by c would be read as a single hex escape.
  const NameCase cases[] = {
      {"soft hyphen", "Ali\u00ADce", "Alice"},
      {"tag characters", "Bob\U000E0001\U000E0061\U000E0064\U000E007F", "Bob"},
      {"a flag's tag sequence leaves the flag",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", "\U0001F3F4"},
      {"Hangul filler alone", "\u3164", ""},
      {"Hangul and halfwidth fillers", "\u115F\u1160Eve\uFFA0", "Eve"},
      {"Braille blank", "Eve\u2800", "Eve"},
      {"zero-width joiner inside a word", "Ad\u200Dmin", "Admin"},
      {"zero-width space, word joiner, byte order mark", "A\u200Bd\u2060m\uFEFFin", "Admin"},
      {"Persian non-joiner goes too", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
       "\u0645\u06CC\u062E\u0648\u0627\u0647\u0645"},
      {"bidirectional override", "\u202Etxt.exe", "txt.exe"},
      {"Arabic number sign and end of ayah", "\u0600\u06DD12", "12"},
      {"combining long stroke overlay", "Bo\u0336b", "Bob"},
      {"combining long vertical line overlay", "a\u20D2", "a"},
      {"enclosing circle backslash", "x\u20E0", "x"},
      {"lone mark at the start", "\u0301Eve", "Eve"},
      {"lone mark after a space", "Eve \u0301x", "Eve x"},
      {"lone mark after a no-break space", "Eve\u00A0\u0308", "Eve\u00A0"},
      {"mark after a character taken out", "e\u200B\u0301\u0302", "e"},
      {"combining grapheme joiner", "a\u034Fb", "ab"},
      {"controls",
       "a\nb\x07"
       "c\u0085d\u2028",
       "abcd"},
      {"marks on letters stay", "e\u0301 \u05E9\u05C1\u05B8 \u0928\u092E\u0938\u094D\u0924\u0947",
       "e\u0301 \u05E9\u05C1\u05B8 \u0928\u092E\u0938\u094D\u0924\u0947"},
      {"emoji zero-width joiner sequence stays", "\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
      {"with a skin tone", "\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F469\U0001F3FD\u200D\U0001F4BB"},
      {"with a variation selector", "\U0001F3F3\uFE0F\u200D\U0001F308", "\U0001F3F3\uFE0F\u200D\U0001F308"},
      {"keycap", "1\uFE0F\u20E3", "1\uFE0F\u20E3"},
      {"ideographic variation selector", "\u845B\U000E0100", "\u845B\U000E0100"},
      {"joiner after an emoji, before a letter", "\U0001F642\u200Da", "\U0001F642a"},
      {"joiner at the end", "\U0001F642\u200D", "\U0001F642"},
      {"two joiners", "\U0001F642\u200D\u200D\U0001F642", "\U0001F642\u200D\U0001F642"},
      {"words of the program's own stay words", "Your new device", "Your new device"},
      {"not UTF-8", "a\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string once = util::strip_controls(c.in);
    EXPECT_EQ(once, c.out) << c.what;
    // Removing characters creates new neighbours, so a pass that judged only by the old ones could
    // leave something for the next pass to remove.
    EXPECT_EQ(util::strip_controls(once), once) << c.what;
  }
  // Both ends mix ASCII and wider spaces: U+3000, U+00A0 and U+2003 must go as well as the plain
  // space.
  EXPECT_EQ(util::trim_spaces("\u3000 \u00A0laptop \u2003"), "laptop");
  EXPECT_EQ(util::trim_spaces("\u3000"), "");
}

// The generated classes against the character database the system ships:
// every Cf character goes from between two letters, every Mn and Me
// character and every Zs character is known for what it is.
TEST(CleanText, ClassesMatchTheCharacterDatabase) {
  std::ifstream data("/usr/share/unicode/UnicodeData.txt");
  // Stops here with the install hint; otherwise the loop would read nothing and only the count at
  // the end would fail.
  ASSERT_TRUE(data) << "install the unicode-data package (scripts/install-deps)";
  std::string line;
  int formats = 0;
  while (std::getline(data, line)) {
    // Fields are separated by semicolons and only the first three matter: "00AD;SOFT
    // HYPHEN;Cf;..." gives the code 0xAD and the category Cf.
    std::istringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    const auto c = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    // Surrogates have lines in the database but are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Comparing for equality catches characters wrongly included as well as those missed. Large
    // blocks appear in the database only as a first and a last line, so just their ends are
    // tested.
    EXPECT_EQ(util::is_format_char(c), category == "Cf") << code;
    EXPECT_EQ(util::is_combining_mark(c), category == "Mn" || category == "Me") << code;
    EXPECT_EQ(util::is_space_separator(c), category == "Zs") << code;
    if (category == "Cf") {
      ++formats;
      // Between two letters even the joiner and the tag characters, which may stay within emoji,
      // have to go.
      EXPECT_EQ(util::strip_controls("a" + utf8_of(c) + "b"), "ab") << code;
    }
  }
  // Guards against a file that opens but yields hardly any Cf lines, which would leave the
  // stripping check above almost unused.
  EXPECT_GT(formats, 100);
}
