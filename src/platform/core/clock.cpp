/*
 * Measures elapsed milliseconds from a start instant that the first caller fixes, and reads
 * wall-clock time separately.
 */
#include "tarn/platform/clock.hpp"

namespace tarn {

Instant process_start() {
  static const Instant start = instant_now();
  return start;
}

std::uint64_t ms_since_process_start(Instant at) {
  const auto start = process_start();
  // On the first call `at` can precede the start fixed just above; a negative difference would
  // wrap to a huge unsigned value.
  if (at <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
}

std::uint64_t ms_since_process_start() { return ms_since_process_start(instant_now()); }

std::int64_t system_time_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarn
