// Deterministic test data: the byte at any offset of an endless stream.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kor::testnet {

inline std::uint64_t pattern_word(std::uint64_t i) {
  std::uint64_t z = i * 0x9e3779b97f4a7c15ull + 0x1234567ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Fills buf with the stream's bytes [offset, offset + len).
inline void fill_pattern(std::uint8_t* buf, std::uint64_t offset, std::size_t len) {
  for (std::size_t k = 0; k < len; ++k) {
    std::uint64_t pos = offset + k;
    buf[k] = static_cast<std::uint8_t>(pattern_word(pos >> 3) >> ((pos & 7) * 8));
  }
}

}  // namespace kor::testnet
