// UTF-8 checks and lossy decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kor::utf8 {

// The byte offset of the first invalid sequence, or nullopt when valid.
std::optional<size_t> first_invalid(std::string_view s);
inline bool valid(std::string_view s) { return !first_invalid(s); }
// Every invalid sequence replaced by U+FFFD (one per maximal invalid prefix).
std::string lossy(std::string_view s);
// Number of Unicode scalar values of a valid UTF-8 text.
size_t length(std::string_view s);
// The first n scalar values of a valid UTF-8 text.
std::string prefix(std::string_view s, size_t n);
// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t c);

}  // namespace kor::utf8
