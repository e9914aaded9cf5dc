// The texts that go into desktop notifications: every field shortened, and
// the body escaped, since notification services may read it as markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kor::lib {

// A name in a notification: a sender, conversation, caller or file.
inline constexpr size_t kNoticeNameChars = 64;
inline constexpr size_t kNoticeTitleChars = 160;
inline constexpr size_t kNoticeBodyChars = 400;

// The text as valid UTF-8; beyond max_chars characters, its first max_chars
// and "…".
std::string notice_field(std::string_view text, size_t max_chars);
// "&", "<", ">", the quotation mark and the apostrophe as entities: a body
// a service reads as markup shows them as typed, never a link or an image.
std::string escape_markup(std::string_view text);

}  // namespace kor::lib
