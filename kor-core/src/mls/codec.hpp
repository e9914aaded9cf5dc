// The TLS presentation language as MLS uses it: big-endian integers and
// byte vectors with a variable-length (QUIC-style, 1/2/4 byte) length prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kor::mls {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void varint(std::uint64_t v);
  void raw(const std::uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void raw(const Bytes& b) { raw(b.data(), b.size()); }
  // opaque<V>: a varint length and the bytes.
  void vec(const std::uint8_t* p, size_t n) { varint(n); raw(p, n); }
  void vec(const Bytes& b) { vec(b.data(), b.size()); }
  void vec(const SecretBytes& b) { vec(b.data(), b.size()); }
  // A vector of items, each written by f into a sub-writer.
  template <class T, class F>
  void list(const std::vector<T>& items, F&& f) {
    Writer w;
    for (const auto& it : items) f(w, it);
    vec(w.out_);
  }
  void optional_present(bool present) { u8(present ? 1 : 0); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads from a buffer; every failure throws kor::Error with a short reason
// ("truncated", "non-minimal length", ...).
class Reader {
 public:
  Reader(const std::uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint64_t varint();
  Bytes raw(size_t n);
  Bytes vec();
  // Reads a length-prefixed vector whose items are read by f(Reader&).
  template <class F>
  void list(F&& f) {
    size_t n = static_cast<size_t>(varint());
    need(n);
    Reader sub(p_, n);
    p_ += n;
    while (!sub.empty()) f(sub);
  }
  bool optional_present();
  bool empty() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }
  // Fails unless everything has been read.
  void finish() const;

 private:
  void need(size_t n) const;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Throws a decoding error with this message.
[[noreturn]] void decode_error(const std::string& what);

}  // namespace kor::mls
