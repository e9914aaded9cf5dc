// Reading the messaging records from JSON: a record comes as an object, or
// as an array of its values in key order. Unlisted keys are skipped (a key
// given twice never gets here: the JSON reader refuses it). Failures are
// json::ValueError, naming the refused node, with the reader's texts: "missing field `{}`", "invalid type:
// {}, expected {}", "invalid length {}, expected {}", "invalid value: {},
// expected {}".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace kor::messenger {

// What a JSON value is, in the words of the refusal texts.
std::string describe(const json::Json& v);
[[noreturn]] void invalid_type(const json::Json& v, const std::string& expected);

class RecordReader {
 public:
  // `name` is the record's name ("ChatMessage"); `keys` its keys in order;
  // `required` the number of leading keys that an array form must hold.
  // Refusals name the array form "struct {name} with {n} elements", n being
  // `named_elements` where given: keys this program keeps after the record's
  // first ones leave the name as readers of the record know it.
  RecordReader(const json::Json& v, const char* name, std::initializer_list<const char*> keys, size_t required,
               size_t named_elements = 0);

  // The value of a key, or nullptr when it is absent.
  const json::Json* find(const char* key) const;
  // Absent (or null where `null_is_absent`) gives nullopt.
  const json::Json* present(const char* key) const;

  std::string str(const char* key) const;
  std::int64_t i64(const char* key) const;
  std::uint64_t u64(const char* key, std::uint64_t dflt) const;
  std::int64_t i64_or(const char* key, std::int64_t dflt) const;
  bool boolean(const char* key) const;
  bool boolean_or(const char* key, bool dflt) const;
  std::string str_or(const char* key, const std::string& dflt) const;
  std::optional<std::string> opt_str(const char* key) const;
  std::vector<std::string> str_list(const char* key) const;
  const json::Json& need(const char* key) const;

 private:
  const json::Json& v_;
  std::vector<const char*> keys_;
};

// Plain value readers with the same texts.
std::string read_string(const json::Json& v);
std::int64_t read_i64(const json::Json& v);
std::uint64_t read_u64(const json::Json& v);
bool read_bool(const json::Json& v);

}  // namespace kor::messenger
