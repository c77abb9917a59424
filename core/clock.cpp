/*
 * Turns a clock reading into whole milliseconds since the epoch, with an error or a zero for times
 * before it.
 */
#include "core/clock.hpp"

namespace orv {

Result<std::int64_t> ms_since_epoch(std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return fail("second time provided was later than self");
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part under one second is left, so 1.2349 s gives 1000 + 234.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::int64_t>(secs.count()) * 1000 +
         static_cast<std::int64_t>(nanos.count() / 1000000);
}

Result<std::int64_t> now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::int64_t now_ms_or_zero() {
  auto now = now_ms();
  return now ? *now : 0;
}

}  // namespace orv
