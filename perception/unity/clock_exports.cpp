#include "utils/clock/clock_utils.h"
#include "quorvane/perception.h"

using namespace Ombrivance::Utils;

QV_PERCEPTION_API int64_t get_clock_monotonic_ns(void) { return GetClockNs(kClockMonotonic); }

QV_PERCEPTION_API int64_t get_clock_bootime_ns(void) { return GetClockNs(kClockBoottime); }

QV_PERCEPTION_API int64_t get_system_to_monotonic_clock_diff(void) {
  return GetClockDiffNs(kClockMonotonic, kClockSystem);
}

QV_PERCEPTION_API int64_t get_monotonic_to_bootime_clock_diff(void) {
  return GetClockDiffNs(kClockMonotonic, kClockBoottime);
}
