/*
 * Prepares notification texts: one function limits the length in characters, the other replaces
 * markup characters with entities.
 */
#include "state/notice_text.hpp"

#include "util/utf8.hpp"

namespace kor::lib {

std::string notice_field(std::string_view text, size_t max_chars) {
  std::string valid = utf8::lossy(text);
  if (utf8::length(valid) <= max_chars) return valid;
  // The ellipsis comes on top of the limit, so a shortened text has max_chars + 1 characters.
  return utf8::prefix(valid, max_chars) + "\xE2\x80\xA6";
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kor::lib
