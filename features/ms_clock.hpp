#pragma once
// The clock the feature functions read, injectable so tests can stop time on one millisecond.
#include <cstdint>
#include <functional>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace orv {

using MsClock = std::function<Result<std::int64_t>()>;

inline MsClock system_ms_clock() { return [] { return now_ms(); }; }

}  // namespace orv
