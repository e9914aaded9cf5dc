// Counts the bytes that the program asks the allocator for while a meter is
// running. Only sanitizer builds report allocations to a hook; elsewhere
// available() is false and tests skip their memory bounds.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*))
    __attribute__((weak));

namespace kor::test {

class AllocatedBytes {
 public:
  static bool available() { return __sanitizer_install_malloc_and_free_hooks != nullptr && install(); }

  // Starts counting from zero.
  AllocatedBytes() {
    available();
    sum() = 0;
    counting() = true;
  }
  ~AllocatedBytes() { counting() = false; }
  AllocatedBytes(const AllocatedBytes&) = delete;
  AllocatedBytes& operator=(const AllocatedBytes&) = delete;

  // Every byte asked for since the start (an upper bound of the peak).
  std::size_t bytes() const { return sum().load(); }

 private:
  static std::atomic<bool>& counting() {
    static std::atomic<bool> c{false};
    return c;
  }
  static std::atomic<std::size_t>& sum() {
    static std::atomic<std::size_t> s{0};
    return s;
  }
  static bool install() {
    static const bool ok = __sanitizer_install_malloc_and_free_hooks(
                               [](const volatile void*, std::size_t n) {
                                 if (counting().load(std::memory_order_relaxed))
                                   sum().fetch_add(n, std::memory_order_relaxed);
                               },
                               [](const volatile void*) {}) != 0;
    return ok;
  }
};

}  // namespace kor::test
