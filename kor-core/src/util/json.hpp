// The one JSON reader of the program, and ordered writing.
//
// parse() is strict: exactly one JSON value (RFC 8259) with optional white
// space around it, valid UTF-8, and no object with the same key twice.
// Failures are kor::Error whose message names the line and column (both from
// 1; columns count bytes), for example
//   "duplicate key \"id\" at line 3 column 9".
// Use parse_ordered() where the key order of what is read must be kept
// (nlohmann::ordered_json), e.g. to write the value back in the same order.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kor::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Json parse(std::string_view text);
OrderedJson parse_ordered(std::string_view text);

// Compact text, the way the server and the front end expect it (no spaces,
// non-ASCII kept as UTF-8). Invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);

}  // namespace kor::json
