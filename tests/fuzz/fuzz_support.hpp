// Helpers shared by the fuzz targets: invariant checks that stop the run
// with a message, and a reader that takes typed values off the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kor::fuzz {

// Stops the run (a finding) when an invariant does not hold.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Takes values off the front of the input; past its end every value is zero
// or empty, so a target never reads outside the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  // Up to n bytes.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<std::uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }
  // A chunk whose length is given by the next byte.
  std::vector<std::uint8_t> short_chunk() { return bytes(u8()); }
  // A chunk whose length is given by the next two bytes.
  std::vector<std::uint8_t> chunk() { return bytes(u16()); }
  std::vector<std::uint8_t> rest() { return bytes(remaining()); }
  std::string_view rest_text() {
    std::string_view s(reinterpret_cast<const char*>(p_), remaining());
    p_ = end_;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kor::fuzz
