// The process clock: one monotonic start instant per process, taken on first use.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarn {

using Instant = std::chrono::steady_clock::time_point;

inline Instant instant_now() { return std::chrono::steady_clock::now(); }

// PROCESS_START: taken the first time anything asks for it.
Instant process_start();

// Whole milliseconds since PROCESS_START.
std::uint64_t ms_since_process_start();
std::uint64_t ms_since_process_start(Instant at);

// Milliseconds since the Unix epoch on the wall clock.
std::int64_t system_time_unix_ms();

}  // namespace tarn
