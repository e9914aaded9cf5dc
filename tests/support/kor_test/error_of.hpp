// Test helper: the full text of the kor::Error that f throws, or "" when it
// throws none.
#pragma once

#include <functional>
#include <string>

#include "util/error.hpp"

namespace kor::test {

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

}  // namespace kor::test
