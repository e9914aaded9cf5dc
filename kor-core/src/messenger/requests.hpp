// Small helpers of the messaging core's server requests: request paths,
// lenient reading of answer members, and error classification.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kor::messenger {

// One path segment or query value, percent-encoded byte by byte: A-Z, a-z,
// 0-9, "-", ".", "_" and "~" stay, every other byte becomes "%XX".
std::string percent_encode(std::string_view text);
// "/conversations/{id}" followed by `rest`.
std::string conversation_path(const std::string& id, std::string_view rest = "");
// True for a conversation id a group can be kept under: UTF-8 text of 1 to
// 255 bytes without control characters.
bool usable_conversation_id(std::string_view id);

// An answer's integer member; 0 when missing, not an integer or out of range.
std::int64_t int_or_zero(const json::Json& answer, const char* key);
// An answer's text member; empty when missing or not a string.
std::string text_or_empty(const json::Json& answer, const char* key);

// Any exception as a kor::Error.
Error as_error(const std::exception& e);
bool is_api_code(const std::exception& e, std::string_view code);
inline bool is_epoch_conflict(const std::exception& e) { return is_api_code(e, "epoch_conflict"); }

}  // namespace kor::messenger
