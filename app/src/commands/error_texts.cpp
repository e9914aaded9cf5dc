// The texts that errors become: the front end's error string and the
// description of a JSON value of the wrong type. Kept apart from the
// dispatcher so the readers that use them build without it.
#include "commands/dispatch.hpp"

namespace kor::lib {

std::string ui_error(const kor::Error& e) {
  if (const KeyError* k = e.key_error()) {
    if (k->code == "key_cancelled") return "key_cancelled";
    return k->code + "\x1f" + k->detail;
  }
  if (const ApiError* a = e.api_error()) {
    if (a->reason) return a->code + "\x1f" + *a->reason;
    return a->code;
  }
  return e.full();
}

std::string ui_error(const std::exception& e) {
  if (auto* ke = dynamic_cast<const kor::Error*>(&e)) return ui_error(*ke);
  return e.what();
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_mismatch(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace kor::lib
