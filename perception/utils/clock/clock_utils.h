// The library's clock readings in nanoseconds.
#pragma once

#include <cstdint>

namespace Ombrivance::Utils {

// Clock ids: 0 monotonic, 1 boot time (the same steady clock), 2 system time.
enum ClockId : std::int32_t { kClockMonotonic = 0, kClockBoottime = 1, kClockSystem = 2 };

// Performance-counter ticks in nanoseconds: whole seconds * 10^9 plus the remainder scaled, so
// the conversion neither overflows nor loses the sub-second part.
std::int64_t CounterToNs(std::int64_t count, std::int64_t frequency);

// The clock in nanoseconds; an unknown id reads 0.
std::int64_t GetClockNs(std::int32_t clockId);

// Running mean of eight paired differences a - b (b read first), truncated toward zero.
std::int64_t GetClockDiffNs(std::int32_t clockA, std::int32_t clockB);

}  // namespace Ombrivance::Utils
