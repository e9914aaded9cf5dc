// Buffers for key material: every byte they ever reserved is overwritten with
// zeros before the memory goes back to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace kor {

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Overwrites a buffer in place (for fixed arrays and plain buffers).
inline void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }
template <class C>
void wipe(C& c) {
  if (!c.empty()) OPENSSL_cleanse(c.data(), c.size() * sizeof(*c.data()));
}

}  // namespace kor
