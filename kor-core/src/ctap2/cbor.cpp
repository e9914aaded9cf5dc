/*
 * Converts between CBOR bytes and Value trees. Encoding walks a Value recursively into libcbor
 * items, serializes the root and copies the bytes out. Decoding feeds the input to libcbor's
 * streaming decoder one head at a time; its callbacks land in a Builder, which keeps a stack of
 * open containers and hands each finished item to the one around it until the root is complete.
 * Both directions limit nesting, and failures surface as kor::Error.
 */
#include "ctap2/cbor.hpp"

#include <cbor.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kor::cbor {

// A negative v is stored as n with v = -1 - n, the way CBOR carries it. Adding 1 before negating
// keeps the lowest int64 from overflowing: -7 gives 6, and -2^63 gives 2^63 - 1.
Value::Value(std::int64_t v) : kind_(Kind::Int) {
  if (v < 0) {
    neg_ = true;
    uint_ = static_cast<std::uint64_t>(-(v + 1));
  } else {
    uint_ = static_cast<std::uint64_t>(v);
  }
}

// Takes n as CBOR carries it, so 6 means -7. Values down to -2^64 can be held, which is why as_i64
// may have no answer.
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

// The same bound on the stored magnitude serves both signs: 2^63 - 1 reads as the largest int64,
// or with the negative flag as -1 - (2^63 - 1), the smallest.
std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Int || uint_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  auto m = static_cast<std::int64_t>(uint_);
  return neg_ ? -1 - m : m;
}

// A linear search by full equality, kind included. The pointer leads into map_, so adding an entry
// may invalidate it.
const Value* Value::find(const Value& key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (const auto& [k, v] : map_)
    if (k == key) return &v;
  return nullptr;
}

// Duplicate keys are not checked; find answers the earlier one. The returned reference holds only
// until the next add, which may move the entries.
Value& Value::add(Value key, Value value) {
  map_.emplace_back(std::move(key), std::move(value));
  return map_.back().second;
}

// Maps compare as ordered lists, so the same entries added in another order are unequal. Null and
// Undefined carry no data and need only the kind to match.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Int: return neg_ == o.neg_ && uint_ == o.uint_;
    case Kind::Bytes: return bytes_ == o.bytes_;
    case Kind::Text: return text_ == o.text_;
    case Kind::Array: return array_ == o.array_;
    case Kind::Map: return map_ == o.map_;
    case Kind::Bool: return bool_ == o.bool_;
    // By the bits, so a NaN equals itself and 0.0 differs from -0.0: a
    // value always equals its own decoded encoding.
    case Kind::Float: return std::bit_cast<std::uint64_t>(float_) == std::bit_cast<std::uint64_t>(o.float_);
    default: return true;
  }
}

namespace {

// Owns one libcbor reference and drops it on scope exit, so a throw halfway through a nested
// container frees what was built. release hands the reference to the caller.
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

// For a negative number v is the stored n, not the number itself. 200 takes the 8-bit form, 256
// the 16-bit form and 65536 the 32-bit form.
cbor_item_t* int_item(std::uint64_t v, bool neg) {
  // The shortest head for the value.
  if (v <= 0xFF) return neg ? cbor_build_negint8(static_cast<std::uint8_t>(v)) : cbor_build_uint8(static_cast<std::uint8_t>(v));
  if (v <= 0xFFFF)
    return neg ? cbor_build_negint16(static_cast<std::uint16_t>(v)) : cbor_build_uint16(static_cast<std::uint16_t>(v));
  if (v <= 0xFFFFFFFF)
    return neg ? cbor_build_negint32(static_cast<std::uint32_t>(v)) : cbor_build_uint32(static_cast<std::uint32_t>(v));
  return neg ? cbor_build_negint64(v) : cbor_build_uint64(v);
}

// Returns a new reference that the caller must drop. The root has depth 0, so 64 containers around
// a plain value pass and one more is refused.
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
        // The container takes its own reference to the item, so the ItemRef still drops ours at
        // the end of each round.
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
  // A null from a libcbor constructor in the simple cases above ends here.
  if (!out) throw Error("out of memory");
  return out;
}

// Builds a Value from libcbor's streaming decoder, one head at a time. Every
// count a head declares is checked against the bytes left in the input before
// anything is reserved, so memory stays proportional to the input's length;
// nesting is limited, and any item kind turns into a Value or a clear error.
class Builder {
 public:
  Builder(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}

  // Decodes head by head until leaf marks the root as done. For the bytes 82 01 02, the first head
  // opens an array of two, the next two items fill it, and the second closes it, with *used set to
  // 3. The result is moved out, so a Builder serves one run.
  Value run(std::size_t* used) {
    while (!done_) {
      if (pos_ >= len_) throw Error(pos_ == 0 ? "no data" : "truncated data");
      cbor_decoder_result r = cbor_stream_decode(data_ + pos_, len_ - pos_, &kCallbacks, this);
      // Checked before the decoder's own status, because a callback can refuse an item that
      // libcbor itself read without trouble.
      if (!failed_.empty()) throw Error(failed_ + " at byte " + std::to_string(pos_));
      if (r.status == CBOR_DECODER_NEDATA) throw Error("truncated data");
      if (r.status != CBOR_DECODER_FINISHED || r.read == 0)
        throw Error("malformed data at byte " + std::to_string(pos_));
      // Moved on only after the callbacks have run: open measures the remaining input from the
      // start of the current head.
      pos_ += r.read;
    }
    if (used) *used = pos_;
    return std::move(result_);
  }

 private:
  static constexpr std::size_t kMaxDepth = 64;
  enum class Open { Array, Map, Bytes, Text };
  struct Frame {
    Open open;
    Value value;
    std::uint64_t left = 0;  // entries still to come when the count is definite
    bool indefinite = false;
    std::optional<Value> key;  // a map key waiting for its value
    Bytes chunks;              // the parts of a chunked string so far
  };

  static Builder& of(void* ctx) { return *static_cast<Builder*>(ctx); }

  // Records the reason instead of throwing through libcbor's C code; run throws it once the
  // decoder returns. The first reason is kept.
  void fail(const char* what) {
    if (failed_.empty()) failed_ = what;
  }

  // Takes one finished item, either as the root or into the innermost open container. When it
  // completes that container, close passes the container on to leaf in turn, so several levels can
  // end with one item.
  void leaf(Value v) {
    if (!failed_.empty()) return;
    if (stack_.empty()) {
      result_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& f = stack_.back();
    switch (f.open) {
      case Open::Bytes:
      case Open::Text: return fail("a chunked string holds another item");
      case Open::Array: f.value.as_array().push_back(std::move(v)); break;
      case Open::Map:
        // In a map the first item of a pair waits as the key and does not lower the count; the
        // pair counts once its value arrives.
        if (!f.key) {
          f.key = std::move(v);
          return;
        }
        f.value.add(std::move(*f.key), std::move(v));
        f.key.reset();
        break;
    }
    // The order of the test matters: an indefinite frame has left at 0, and lowering it would wrap
    // around.
    if (!f.indefinite && --f.left == 0) close();
  }

  // The value is moved out before the pop destroys its frame, and the pop comes before leaf, which
  // must see the parent on top.
  void close() {
    Frame& f = stack_.back();
    Value v = f.open == Open::Bytes  ? Value(std::move(f.chunks))
              : f.open == Open::Text ? Value(std::string(f.chunks.begin(), f.chunks.end()))
                                     : std::move(f.value);
    stack_.pop_back();
    leaf(std::move(v));
  }

  void open(Open kind, Value empty, std::uint64_t count, bool indefinite) {
    if (!failed_.empty()) return;
    if (!stack_.empty() && (stack_.back().open == Open::Bytes || stack_.back().open == Open::Text))
      return fail("a chunked string holds another item");
    if (stack_.size() >= kMaxDepth) return fail("nested too deeply");
    if (!indefinite) {
      // Each entry takes at least one byte (a map entry two) after this head.
      std::uint64_t left = len_ - pos_;
      // The count is compared with left / 2 because doubling a huge count could overflow. left
      // includes the head itself: A2 01 02 has 3 bytes, room for one pair, so its two are refused
      // here, while 83 01 02 passes and ends as truncated data.
      if (kind == Open::Map ? count > left / 2 : count > left)
        return fail("more items declared than the data holds");
      // Nothing is reserved on the strength of a count: nested heads could
      // each declare nearly the whole input.
      if (count == 0) return leaf(std::move(empty));
    }
    stack_.push_back(Frame{kind, std::move(empty), count, indefinite, std::nullopt, {}});
  }

  // Receives a string's bytes from the input. Inside a chunked string of the same kind they are
  // appended; otherwise they form a value of their own.
  void chunk(Open kind, cbor_data p, std::size_t n) {
    if (!failed_.empty()) return;
    if (!stack_.empty() && (stack_.back().open == Open::Bytes || stack_.back().open == Open::Text)) {
      Frame& f = stack_.back();
      if (f.open != kind) return fail("a chunked string holds another item");
      f.chunks.insert(f.chunks.end(), p, p + n);
      return;
    }
    if (kind == Open::Bytes) return leaf(Value::bytes(p, n));
    leaf(Value(std::string(reinterpret_cast<const char*>(p), n)));
  }

  // A break ends only a container of indefinite length, and not between a map key and its value.
  void brk() {
    if (!failed_.empty()) return;
    if (stack_.empty() || !stack_.back().indefinite || stack_.back().key) return fail("unexpected break");
    close();
  }

  static const cbor_callbacks kCallbacks;

  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;  // start of the head being decoded
  std::vector<Frame> stack_;
  Value result_;
  bool done_ = false;
  std::string failed_;
};

// Captureless lambdas serve as C function pointers; the context pointer is the Builder that run
// passed in. The negint callbacks receive n for -1 - n, just what Value::negative expects.
const cbor_callbacks Builder::kCallbacks = [] {
  cbor_callbacks c{};
  c.uint8 = [](void* x, std::uint8_t v) { of(x).leaf(Value(std::uint64_t{v})); };
  c.uint16 = [](void* x, std::uint16_t v) { of(x).leaf(Value(std::uint64_t{v})); };
  c.uint32 = [](void* x, std::uint32_t v) { of(x).leaf(Value(std::uint64_t{v})); };
  c.uint64 = [](void* x, std::uint64_t v) { of(x).leaf(Value(v)); };
  c.negint8 = [](void* x, std::uint8_t v) { of(x).leaf(Value::negative(v)); };
  c.negint16 = [](void* x, std::uint16_t v) { of(x).leaf(Value::negative(v)); };
  c.negint32 = [](void* x, std::uint32_t v) { of(x).leaf(Value::negative(v)); };
  c.negint64 = [](void* x, std::uint64_t v) { of(x).leaf(Value::negative(v)); };
  c.byte_string = [](void* x, cbor_data p, std::size_t n) { of(x).chunk(Open::Bytes, p, n); };
  c.byte_string_start = [](void* x) { of(x).open(Open::Bytes, Value(), 0, true); };
  c.string = [](void* x, cbor_data p, std::size_t n) { of(x).chunk(Open::Text, p, n); };
  c.string_start = [](void* x) { of(x).open(Open::Text, Value(), 0, true); };
  c.array_start = [](void* x, std::size_t n) { of(x).open(Open::Array, Value::array(), n, false); };
  c.indef_array_start = [](void* x) { of(x).open(Open::Array, Value::array(), 0, true); };
  c.map_start = [](void* x, std::size_t n) { of(x).open(Open::Map, Value::map(), n, false); };
  c.indef_map_start = [](void* x) { of(x).open(Open::Map, Value::map(), 0, true); };
  c.tag = [](void*, std::uint64_t) {};  // the tagged item stands for itself
  c.float2 = [](void* x, float v) { of(x).leaf(Value::floating(v)); };
  c.float4 = [](void* x, float v) { of(x).leaf(Value::floating(v)); };
  c.float8 = [](void* x, double v) { of(x).leaf(Value::floating(v)); };
  c.undefined = [](void* x) { of(x).leaf(Value::undefined()); };
  c.null = [](void* x) { of(x).leaf(Value::null()); };
  c.boolean = [](void* x, bool v) { of(x).leaf(Value(v)); };
  c.indef_break = [](void* x) { of(x).brk(); };
  return c;
}();

}  // namespace

Bytes encode(const Value& v) {
  ItemRef item(to_item(v, 0));
  unsigned char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t n = cbor_serialize_alloc(item.p, &buf, &cap);
  // Zero bytes written means failure, since even the smallest CBOR item takes one byte. The buffer
  // comes from the C allocator, hence free.
  if (n == 0) {
    std::free(buf);
    throw Error("cannot serialize");
  }
  Bytes out(buf, buf + n);
  std::free(buf);
  return out;
}

Value decode(const std::uint8_t* data, std::size_t len, std::size_t* used) {
  return Builder(data, len).run(used);
}

}  // namespace kor::cbor
