// Retries, timestamps and scope timers.
#include "virelith/support/timing.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/clock.h"

using namespace w32;

namespace paneforge {

bool RetryThreeTimes(const std::function<bool()>& action) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (action()) return true;
    Sleep(100);
  }
  return false;
}

std::string FormatTimestamp(system_clock::time_point t) {
  using std::chrono::duration_cast;
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto whole = floor<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - whole).count();
  const LocalTimeParts parts = LocalTime(ToFileTime(system_clock::time_point(duration_cast<system_clock::duration>(whole.time_since_epoch()))));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", parts.year, parts.month, parts.day, parts.hour,
                     parts.minute, parts.second, ms);
}

ScopedTimer::ScopedTimer(Callback callback) : callback_(std::move(callback)), start_(steady_clock::now()) {}

ScopedTimer::~ScopedTimer() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start_);
  // An empty callback is the owner's mistake; it must not take the process down from a destructor.
  if (!callback_) return;
  try {
    callback_(elapsed, start_);
  } catch (...) {
  }
}

ScopedThreadSleeper::ScopedThreadSleeper(std::chrono::microseconds period)
    : timer_([period](std::chrono::microseconds elapsed, steady_clock::time_point) {
        const auto rest = period - elapsed;
        if (rest.count() <= 0) return;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(rest);
        Sleep(static_cast<DWORD>(ms.count()));
      }) {}

ScopedTimer MakePhaseTimer(std::string name) {
  return ScopedTimer([name = std::move(name)](std::chrono::microseconds us, steady_clock::time_point) {
    vlog::debug("TIMER[{}] => {} [us]", name, us.count());
  });
}

}  // namespace paneforge
