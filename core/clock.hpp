#pragma once
#include <chrono>
#include <cstdint>

#include "core/result.hpp"

namespace orv {

// Milliseconds since the UNIX epoch from the wall clock; an error text before 1970.
Result<std::int64_t> now_ms();
// The same rule on a given reading; now_ms() uses it with the system clock.
Result<std::int64_t> ms_since_epoch(std::chrono::system_clock::time_point at);
// now_ms(), or 0 where a caller must never fail (the debug log, timestamps of diagnostics).
std::int64_t now_ms_or_zero();

}  // namespace orv
