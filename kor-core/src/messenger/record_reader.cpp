/*
 * Turns one JSON value into typed fields, refusing a wrong shape or type by throwing. The
 * constructor checks only the outer shape; each field is checked when its getter is called, so a
 * bad field nobody reads goes unnoticed. Every getter goes through find(), which hides whether the
 * record came as object or array, and then through a plain read_ function that checks the type.
 */
#include "messenger/record_reader.hpp"

#include <cstring>
#include <limits>

#include "util/error.hpp"

namespace kor::messenger {

std::string describe(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() keeps the quotes and escapes, so the string a"b is reported as "a\"b".
    case json::Json::value_t::string: return "string " + v.dump();
    case json::Json::value_t::array: return "sequence";
    case json::Json::value_t::object: return "map";
    default: return "value";
  }
}

void invalid_type(const json::Json& v, const std::string& expected) {
  throw json::ValueError("invalid type: " + describe(v) + ", expected " + expected, v);
}

std::string read_string(const json::Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::int64_t read_i64(const json::Json& v) {
  // The unsigned test has to come first: is_number_integer() is also true for unsigned values, and
  // 9223372036854775808 would then wrap to a negative number instead of being refused here.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw json::ValueError("invalid value: " + describe(v) + ", expected i64", v);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  invalid_type(v, "i64");
}

std::uint64_t read_u64(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned values have already returned, so a signed one such as -1 is an integer outside the
  // range, reported as a bad value and not as a bad type.
  if (v.is_number_integer()) throw json::ValueError("invalid value: " + describe(v) + ", expected u64", v);
  invalid_type(v, "u64");
}

bool read_bool(const json::Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Keeps a reference to `v` and the bare key pointers, so both must outlive the reader.
RecordReader::RecordReader(const json::Json& v, const char* name, std::initializer_list<const char*> keys,
                           size_t required, size_t named_elements)
    : v_(v), keys_(keys) {
  if (v.is_object()) return;
  if (named_elements == 0) named_elements = keys_.size();
  std::string array_name = std::string("struct ") + name + " with " + std::to_string(named_elements) + " elements";
  if (v.is_array()) {
    // Only a short array is refused; extra elements are ignored. With three keys and `required` 2,
    // an array of two passes and find() gives nullptr for the third key.
    if (v.size() < required)
      throw json::ValueError("invalid length " + std::to_string(v.size()) + ", expected " + array_name, v);
    return;
  }
  invalid_type(v, std::string("struct ") + name);
}

const json::Json* RecordReader::find(const char* key) const {
  if (v_.is_object()) {
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  // The position in keys_ is the array index, so reordering the keys changes which element each
  // one reads.
  for (size_t i = 0; i < keys_.size(); ++i)
    if (std::strcmp(keys_[i], key) == 0) return i < v_.size() ? &v_[i] : nullptr;
  return nullptr;
}

const json::Json* RecordReader::present(const char* key) const {
  const json::Json* v = find(key);
  return v && !v->is_null() ? v : nullptr;
}

const json::Json& RecordReader::need(const char* key) const {
  const json::Json* v = find(key);
  // There is no node for an absent field, so the error carries the whole record.
  if (!v) throw json::ValueError(std::string("missing field `") + key + "`", v_);
  return *v;
}

std::string RecordReader::str(const char* key) const { return read_string(need(key)); }
std::int64_t RecordReader::i64(const char* key) const { return read_i64(need(key)); }
bool RecordReader::boolean(const char* key) const { return read_bool(need(key)); }

// The default stands in for an absent key only. An explicit null reaches read_u64 and throws; the
// other getters with a default do the same.
std::uint64_t RecordReader::u64(const char* key, std::uint64_t dflt) const {
  const json::Json* v = find(key);
  return v ? read_u64(*v) : dflt;
}

std::int64_t RecordReader::i64_or(const char* key, std::int64_t dflt) const {
  const json::Json* v = find(key);
  return v ? read_i64(*v) : dflt;
}

bool RecordReader::boolean_or(const char* key, bool dflt) const {
  const json::Json* v = find(key);
  return v ? read_bool(*v) : dflt;
}

std::string RecordReader::str_or(const char* key, const std::string& dflt) const {
  const json::Json* v = find(key);
  return v ? read_string(*v) : dflt;
}

std::optional<std::string> RecordReader::opt_str(const char* key) const {
  // Unlike the getters with a default, null counts as absent here; any other non-string still
  // throws.
  const json::Json* v = present(key);
  if (!v) return std::nullopt;
  return read_string(*v);
}

std::vector<std::string> RecordReader::str_list(const char* key) const {
  const json::Json& v = need(key);
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // One non-string item refuses the whole list, with that item as the error's node; an empty array
  // gives an empty list.
  for (const auto& item : v) out.push_back(read_string(item));
  return out;
}

}  // namespace kor::messenger
