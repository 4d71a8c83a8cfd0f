#include "utils/clock/clock_utils.h"

#include "w32/clock.h"

using namespace w32;

namespace Ombrivance::Utils {

std::int64_t CounterToNs(std::int64_t count, std::int64_t frequency) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  if (frequency == 10'000'000) return count * 100;
  if (frequency <= 0) return 0;
  const std::int64_t whole = count / frequency;
  const std::int64_t rest = count % frequency;
  if (frequency == 24'000'000) return whole * kNsPerSecond + rest * 125 / 3;
  return whole * kNsPerSecond + rest * kNsPerSecond / frequency;
}

std::int64_t GetClockNs(std::int32_t clockId) {
  switch (clockId) {
    case kClockMonotonic:
    case kClockBoottime: {
      LARGE_INTEGER count{};
      LARGE_INTEGER frequency{};
      QueryPerformanceFrequency(&frequency);
      QueryPerformanceCounter(&count);
      return CounterToNs(count.QuadPart, frequency.QuadPart);
    }
    case kClockSystem:
      return system_clock::now().time_since_epoch().count() * 100;
    default:
      return 0;
  }
}

std::int64_t GetClockDiffNs(std::int32_t clockA, std::int32_t clockB) {
  std::int64_t mean = 0;
  for (std::int64_t i = 1; i <= 8; ++i) {
    const std::int64_t b = GetClockNs(clockB);
    const std::int64_t a = GetClockNs(clockA);
    mean += (a - b - mean) / i;
  }
  return mean;
}

}  // namespace Ombrivance::Utils
