#pragma once
// The debug log: "bridge.log" in the given data folder, one line per call, the previous
// generation kept as "bridge.log.1". Nothing reads it back; it is for people diagnosing a run.
// Writing never fails for the caller and never prints anything. Safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

inline constexpr const char* kDebugLogName = "bridge.log";
inline constexpr const char* kDebugLogPreviousName = "bridge.log.1";
// A log larger than this (read before the append) is moved aside first.
inline constexpr std::uint64_t kDebugLogLimit = 2097152;

// Appends "<epoch ms> <message>\n" to the folder's log with every CR and LF of the message
// turned into a blank. Does nothing for an empty folder (before start-up has fixed it).
void debug_log(const std::string& dir, std::string_view message) noexcept;

// The line debug_log writes for the message at the given time.
std::string debug_log_line(std::int64_t time_ms, std::string_view message);

}  // namespace orv
