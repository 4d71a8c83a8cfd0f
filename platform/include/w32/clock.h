// The platform clock: every time reading and every timed wait of the system goes through here.
// Real mode reads CLOCK_MONOTONIC / CLOCK_REALTIME; manual mode moves only when a test advances it;
// scaled mode (from the sim root's config) runs real time times a factor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "w32/types.h"

namespace w32 {

struct steady_clock {  // nanoseconds since a modelled boot
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<steady_clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

struct system_clock {  // 100-ns ticks since 1970-01-01 UTC
  using rep = std::int64_t;
  using period = std::ratio<1, 10'000'000>;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<system_clock>;
  static constexpr bool is_steady = false;
  static time_point now() noexcept;
  static std::time_t to_time_t(const time_point& t) noexcept;
};

// 100-ns ticks between 1601-01-01 (FILETIME) and 1970-01-01.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000LL;

namespace this_thread {
void sleep_for(std::chrono::nanoseconds d);
void sleep_until(steady_clock::time_point t);
}  // namespace this_thread

namespace detail {
struct WaitNode;
}

// Condition variable whose timed waits run on the platform clock (manual mode advances them).
// Spurious wake-ups are allowed as with std::condition_variable; use the predicate forms.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar();

  void notify_one();
  void notify_all();
  void wait(std::unique_lock<std::mutex>& lk);
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred p) {
    while (!p()) wait(lk);
  }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lk, steady_clock::time_point t);
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, steady_clock::time_point t, Pred p) {
    while (!p()) {
      if (wait_until(lk, t) == std::cv_status::timeout) return p();
    }
    return true;
  }
  template <class Rep, class Per, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, std::chrono::duration<Rep, Per> d, Pred p) {
    return wait_until(lk, Deadline(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), std::move(p));
  }

 private:
  static steady_clock::time_point Deadline(std::chrono::nanoseconds d);
  std::cv_status WaitImpl(std::unique_lock<std::mutex>& lk, std::optional<steady_clock::time_point> t);

  std::mutex listMutex_;
  std::list<detail::WaitNode*> waiters_;
};

// Calls fn every period until stopped (Stop joins); the thread blocks only in platform waits.
// Ticks are spaced from the previous deadline, so a slow tick does not shift the schedule.
class PeriodicTimer {
 public:
  PeriodicTimer(std::chrono::nanoseconds period, std::function<void()> fn, std::string threadName = {});
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  void Stop();
  ~PeriodicTimer();

 private:
  void Run();
  std::chrono::nanoseconds period_;
  std::function<void()> fn_;
  std::string name_;
  std::mutex mutex_;
  CondVar cv_;
  bool stop_ = false;
  std::thread thread_;
};

void Sleep(DWORD ms);
ULONGLONG GetTickCount64();
DWORD GetTickCount();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);
void GetSystemTimeAsFileTime(FILETIME* ft);
void GetSystemTimePreciseAsFileTime(FILETIME* ft);
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes, UTC = local + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, SYSTEMTIME* local);

struct LocalTimeParts {
  int year, month, day, hour, minute, second, millisecond, dayOfWeek;
  std::tm tm;
};
LocalTimeParts LocalTime(const FILETIME& ft);  // in the modelled time zone

// FILETIME ↔ system_clock, by duration arithmetic.
FILETIME ToFileTime(system_clock::time_point t);
system_clock::time_point FromFileTime(const FILETIME& ft);

}  // namespace w32
