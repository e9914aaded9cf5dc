// The one JSON reader of the program, and ordered writing.
//
// parse() is strict: exactly one JSON value (RFC 8259) with optional white
// space around it, valid UTF-8, and no object with the same key twice.
// Failures are kor::Error whose message names the line and column (both from
// 1; columns count bytes), for example
//   "duplicate field `id` at line 3 column 9".
// Use parse_ordered() where the key order of what is read must be kept
// (nlohmann::ordered_json), e.g. to write the value back in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace kor::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Json parse(std::string_view text);
OrderedJson parse_ordered(std::string_view text);

// A refusal of a typed reader that names the node of the tree it refused:
// the record missing a field, the value of a wrong type or out of range.
class ValueError : public Error {
 public:
  ValueError(std::string message, const Json& at);
  const Json* at() const { return at_; }

 private:
  const Json* at_;
};

// Line and column (both from 1, columns in bytes) of the last character of
// `node`'s text, where `root` was parsed from `text` and `node` is one of its
// nodes; nothing otherwise.
std::optional<std::pair<size_t, size_t>> position_of(std::string_view text, const Json& root, const Json* node);
// The refusal with " at line L column C" added, where `root` was parsed from
// `text` and the refused node is found in it; otherwise the refusal as it is.
Error located(const ValueError& e, std::string_view text, const Json& root);

// Compact text, the way the server and the front end expect it (no spaces,
// non-ASCII kept as UTF-8). Invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);

// Typed access to the members of a JSON record. Failures are kor::Error
// naming the key: "missing field `key`", "invalid type for `key`: expected
// a string", "integer out of range for `key`".
const Json& member(const Json& obj, const char* key);
[[noreturn]] void wrong_type(const char* key, const char* expected);
std::string string_member(const Json& obj, const char* key);
bool bool_member(const Json& obj, const char* key);
// Absent or null gives nothing.
std::optional<std::string> optional_string_member(const Json& obj, const char* key);
std::vector<std::string> string_list_member(const Json& obj, const char* key);
std::int64_t i64_member(const Json& obj, const char* key);
std::uint32_t u32_member(const Json& obj, const char* key);

}  // namespace kor::json
