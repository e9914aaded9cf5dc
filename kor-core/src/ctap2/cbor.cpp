#include "ctap2/cbor.hpp"

#include <cbor.h>

#include <cstdlib>
#include <limits>

#include "util/error.hpp"

namespace kor::cbor {

Value::Value(std::int64_t v) : kind_(Kind::Int) {
  if (v < 0) {
    neg_ = true;
    uint_ = static_cast<std::uint64_t>(-(v + 1));
  } else {
    uint_ = static_cast<std::uint64_t>(v);
  }
}

Value Value::negative(std::uint64_t n) {
  Value v(std::uint64_t{n});
  v.neg_ = true;
  return v;
}

Value Value::undefined() {
  Value v;
  v.kind_ = Kind::Undefined;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Int || uint_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  auto m = static_cast<std::int64_t>(uint_);
  return neg_ ? -1 - m : m;
}

const Value* Value::find(const Value& key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (const auto& [k, v] : map_)
    if (k == key) return &v;
  return nullptr;
}

Value& Value::add(Value key, Value value) {
  map_.emplace_back(std::move(key), std::move(value));
  return map_.back().second;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Int: return neg_ == o.neg_ && uint_ == o.uint_;
    case Kind::Bytes: return bytes_ == o.bytes_;
    case Kind::Text: return text_ == o.text_;
    case Kind::Array: return array_ == o.array_;
    case Kind::Map: return map_ == o.map_;
    case Kind::Bool: return bool_ == o.bool_;
    case Kind::Float: return float_ == o.float_;
    default: return true;
  }
}

namespace {

struct ItemRef {
  cbor_item_t* p = nullptr;
  explicit ItemRef(cbor_item_t* i) : p(i) {}
  ~ItemRef() {
    if (p) cbor_decref(&p);
  }
  ItemRef(const ItemRef&) = delete;
  ItemRef& operator=(const ItemRef&) = delete;
  cbor_item_t* release() {
    auto* r = p;
    p = nullptr;
    return r;
  }
};

cbor_item_t* int_item(std::uint64_t v, bool neg) {
  // The shortest head for the value.
  if (v <= 0xFF) return neg ? cbor_build_negint8(static_cast<std::uint8_t>(v)) : cbor_build_uint8(static_cast<std::uint8_t>(v));
  if (v <= 0xFFFF)
    return neg ? cbor_build_negint16(static_cast<std::uint16_t>(v)) : cbor_build_uint16(static_cast<std::uint16_t>(v));
  if (v <= 0xFFFFFFFF)
    return neg ? cbor_build_negint32(static_cast<std::uint32_t>(v)) : cbor_build_uint32(static_cast<std::uint32_t>(v));
  return neg ? cbor_build_negint64(v) : cbor_build_uint64(v);
}

cbor_item_t* to_item(const Value& v, int depth) {
  if (depth > 64) throw Error("nested too deeply");
  cbor_item_t* out = nullptr;
  switch (v.kind()) {
    case Value::Kind::Int: out = int_item(v.raw(), v.negative_flag()); break;
    case Value::Kind::Bytes: out = cbor_build_bytestring(v.as_bytes().data(), v.as_bytes().size()); break;
    case Value::Kind::Text: out = cbor_build_stringn(v.as_text().data(), v.as_text().size()); break;
    case Value::Kind::Bool: out = cbor_build_bool(v.as_bool()); break;
    case Value::Kind::Null: out = cbor_new_null(); break;
    case Value::Kind::Undefined: out = cbor_new_undef(); break;
    case Value::Kind::Float: out = cbor_build_float8(v.as_float()); break;
    case Value::Kind::Array: {
      ItemRef arr(cbor_new_definite_array(v.as_array().size()));
      if (!arr.p) throw Error("out of memory");
      for (const auto& e : v.as_array()) {
        ItemRef item(to_item(e, depth + 1));
        if (!cbor_array_push(arr.p, item.p)) throw Error("out of memory");
      }
      out = arr.release();
      break;
    }
    case Value::Kind::Map: {
      ItemRef map(cbor_new_definite_map(v.as_map().size()));
      if (!map.p) throw Error("out of memory");
      for (const auto& [k, e] : v.as_map()) {
        ItemRef key(to_item(k, depth + 1));
        ItemRef val(to_item(e, depth + 1));
        if (!cbor_map_add(map.p, cbor_pair{key.p, val.p})) throw Error("out of memory");
      }
      out = map.release();
      break;
    }
  }
  if (!out) throw Error("out of memory");
  return out;
}

Bytes string_bytes(const cbor_item_t* item, bool text) {
  Bytes out;
  bool definite = text ? cbor_string_is_definite(item) : cbor_bytestring_is_definite(item);
  if (definite) {
    const unsigned char* h = text ? cbor_string_handle(item) : cbor_bytestring_handle(item);
    std::size_t n = text ? cbor_string_length(item) : cbor_bytestring_length(item);
    if (n) out.assign(h, h + n);
    return out;
  }
  std::size_t count = text ? cbor_string_chunk_count(item) : cbor_bytestring_chunk_count(item);
  cbor_item_t** chunks = text ? cbor_string_chunks_handle(item) : cbor_bytestring_chunks_handle(item);
  for (std::size_t i = 0; i < count; ++i) {
    Bytes part = string_bytes(chunks[i], text);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Value from_item(const cbor_item_t* item, int depth) {
  if (depth > 256) throw Error("nested too deeply");
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT: return Value(std::uint64_t{cbor_get_int(item)});
    case CBOR_TYPE_NEGINT: return Value::negative(cbor_get_int(item));
    case CBOR_TYPE_BYTESTRING: return Value(string_bytes(item, false));
    case CBOR_TYPE_STRING: {
      Bytes b = string_bytes(item, true);
      return Value(std::string(b.begin(), b.end()));
    }
    case CBOR_TYPE_ARRAY: {
      Value::Array a;
      cbor_item_t** h = cbor_array_handle(item);
      for (std::size_t i = 0; i < cbor_array_size(item); ++i) a.push_back(from_item(h[i], depth + 1));
      return Value(std::move(a));
    }
    case CBOR_TYPE_MAP: {
      Value::Map m;
      cbor_pair* h = cbor_map_handle(item);
      for (std::size_t i = 0; i < cbor_map_size(item); ++i)
        m.emplace_back(from_item(h[i].key, depth + 1), from_item(h[i].value, depth + 1));
      return Value(std::move(m));
    }
    case CBOR_TYPE_TAG: {
      cbor_item_t* inner = cbor_tag_item(item);
      ItemRef guard(inner);
      return from_item(inner, depth + 1);
    }
    case CBOR_TYPE_FLOAT_CTRL:
      if (cbor_is_bool(item)) return Value(cbor_get_bool(item));
      if (cbor_is_null(item)) return Value::null();
      if (cbor_is_undef(item)) return Value::undefined();
      if (cbor_float_ctrl_is_ctrl(item)) return Value::undefined();
      return Value::floating(cbor_float_get_float(item));
  }
  throw Error("unknown item");
}

}  // namespace

Bytes encode(const Value& v) {
  ItemRef item(to_item(v, 0));
  unsigned char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t n = cbor_serialize_alloc(item.p, &buf, &cap);
  if (n == 0) {
    std::free(buf);
    throw Error("cannot serialize");
  }
  Bytes out(buf, buf + n);
  std::free(buf);
  return out;
}

Value decode(const std::uint8_t* data, std::size_t len, std::size_t* used) {
  cbor_load_result res{};
  ItemRef item(cbor_load(data, len, &res));
  if (!item.p) {
    switch (res.error.code) {
      case CBOR_ERR_NOTENOUGHDATA: throw Error("truncated data");
      case CBOR_ERR_NODATA: throw Error("no data");
      case CBOR_ERR_MALFORMATED: throw Error("malformed data at byte " + std::to_string(res.error.position));
      case CBOR_ERR_MEMERROR: throw Error("out of memory");
      default: throw Error("cannot decode");
    }
  }
  if (used) *used = res.read;
  return from_item(item.p, 0);
}

}  // namespace kor::cbor
