// Wall-clock time since 1970-01-01 UTC; 0 when the clock is set before 1970.
#pragma once

#include <cstdint>

namespace kor::util {

std::uint64_t now_ms();
std::uint64_t now_secs();

}  // namespace kor::util
