// CBOR values as CTAP2 uses them: integers, byte and text strings, arrays,
// maps that keep the order in which their entries were added, booleans and
// null. Encoding writes the shortest form of every head (the canonical form
// CTAP2 asks for, given that maps are filled in canonical key order);
// encoding goes through libcbor's items, decoding through its streaming
// decoder straight into Values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace kor::cbor {

class Value {
 public:
  enum class Kind { Int, Bytes, Text, Array, Map, Bool, Null, Undefined, Float };
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() : kind_(Kind::Null) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v) : kind_(Kind::Int), uint_(v) {}
  Value(const char* s) : kind_(Kind::Text), text_(s) {}
  Value(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  Value(kor::Bytes b) : kind_(Kind::Bytes), bytes_(std::move(b)) {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  Value(Array a) : kind_(Kind::Array), array_(std::move(a)) {}
  Value(Map m) : kind_(Kind::Map), map_(std::move(m)) {}
  static Value bytes(const std::uint8_t* p, std::size_t n) { return Value(kor::Bytes(p, p + n)); }
  static Value map() { return Value(Map{}); }
  static Value array() { return Value(Array{}); }
  static Value null() { return Value(); }
  static Value undefined();
  static Value floating(double d);
  // A negative integer -1 - n.
  static Value negative(std::uint64_t n);

  Kind kind() const { return kind_; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_uint() const { return kind_ == Kind::Int && !neg_; }
  bool is_bytes() const { return kind_ == Kind::Bytes; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_map() const { return kind_ == Kind::Map; }
  bool is_bool() const { return kind_ == Kind::Bool; }

  // For an integer: negative flag and the stored magnitude (value = neg ? -1 - raw : raw).
  bool negative_flag() const { return neg_; }
  std::uint64_t raw() const { return uint_; }
  // The integer when it fits in int64.
  std::optional<std::int64_t> as_i64() const;
  const kor::Bytes& as_bytes() const { return bytes_; }
  const std::string& as_text() const { return text_; }
  bool as_bool() const { return bool_; }
  double as_float() const { return float_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Map& as_map() const { return map_; }
  Map& as_map() { return map_; }

  // Map access: the first entry with that key, or nullptr.
  const Value* find(const Value& key) const;
  const Value* get(std::int64_t key) const { return find(Value(key)); }
  const Value* get(const char* key) const { return find(Value(key)); }
  // Appends an entry (keeps insertion order).
  Value& add(Value key, Value value);

  bool operator==(const Value& o) const;

 private:
  Kind kind_;
  bool neg_ = false;
  std::uint64_t uint_ = 0;
  kor::Bytes bytes_;
  std::string text_;
  bool bool_ = false;
  double float_ = 0;
  Array array_;
  Map map_;
};

// The encoded bytes. Failure: kor::Error.
kor::Bytes encode(const Value& v);
// One value from the start of the data; what follows it is ignored. The
// number of bytes read goes to *used when given. Memory stays proportional to
// len whatever the data declares. Failure: kor::Error.
Value decode(const std::uint8_t* data, std::size_t len, std::size_t* used = nullptr);
inline Value decode(const kor::Bytes& b) { return decode(b.data(), b.size()); }

}  // namespace kor::cbor
