#include "w32/clock.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "internal/clock_internal.h"
#include "w32/sim/blocking.h"
#include "w32/sim/root.h"
#include "w32/sim/threadlabel.h"
#include "internal/thread_end.h"

namespace w32 {

namespace detail {

struct ThreadRec;

// One thread blocked in a platform wait.
struct WaitNode {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;  // taken by notify_one/notify_all
  bool timedOut = false;   // the manual clock reached the deadline
  std::optional<steady_clock::time_point> deadline;
  ThreadRec* thread = nullptr;
  bool inClock = false;  // registered with the manual clock (guarded by the clock mutex)
  bool inCv = false;     // queued on its CondVar (guarded by the CondVar's list mutex)
};

struct ClockState {
  std::mutex m;  // order: CondVar list mutex → m → WaitNode::m
  std::atomic<int> mode{static_cast<int>(ClockMode::Unset)};
  std::atomic<std::int64_t> manualNow{0};      // ns
  std::int64_t manualSysBase = 0;              // 100-ns ticks since 1970 at manualSysAnchor
  std::int64_t manualSysAnchor = 0;            // manual ns
  std::atomic<double> scale{1.0};
  std::int64_t scaledSysOffset = 0;            // 100-ns ticks added to real system time in scaled mode
  std::atomic<std::int64_t> frequency{10'000'000};
  std::list<WaitNode*> waiters;                // manual mode, blocking order
  std::set<ThreadRec*> pending;                // woken by the clock or a notify, not blocked again yet
  std::condition_variable settled;
  // Sanitized builds on a loaded machine can take seconds for one pass of a woken thread.
  std::chrono::milliseconds guard{10000};
  bool tzSet = false;                          // false: host zone in real mode
  TIME_ZONE_INFORMATION tz{};
};

// Never destroyed: threads may end after static destruction has begun.
ClockState& S() {
  static ClockState* s = new ClockState;
  return *s;
}

struct ThreadRec {
  std::string label;
  std::string lastName;  // name at the last registration (guarded by the clock mutex)
  ~ThreadRec() {
    ClockState& s = S();
    std::lock_guard<std::mutex> g(s.m);
    if (s.pending.erase(this)) s.settled.notify_all();
  }
};

ThreadRec& Self() {
  return UntilThreadEnd<ThreadRec>::Get();
}

std::int64_t MonoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::int64_t RealTicks() {  // 100-ns since 1970
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000LL + ts.tv_nsec / 100;
}

ClockMode Mode() {
  ClockState& s = S();
  int m = s.mode.load(std::memory_order_acquire);
  if (m != static_cast<int>(ClockMode::Unset)) return static_cast<ClockMode>(m);
  // First use: the root's config may ask for scaled time.
  double factor = 1.0;
  try {
    sim::SharedJson config("config.json");
    auto doc = config.Read();
    auto it = doc.find("timeScale");
    if (it != doc.end() && it->is_number()) factor = it->get<double>();
  } catch (...) {
    factor = 1.0;
  }
  if (factor > 0 && factor != 1.0) {
    SetScaled(factor);
  } else {
    int expected = static_cast<int>(ClockMode::Unset);
    s.mode.compare_exchange_strong(expected, static_cast<int>(ClockMode::Real));
  }
  return static_cast<ClockMode>(s.mode.load());
}

std::int64_t NowNs() {
  ClockState& s = S();
  switch (Mode()) {
    case ClockMode::Manual: return s.manualNow.load(std::memory_order_acquire);
    case ClockMode::Scaled: return static_cast<std::int64_t>(static_cast<double>(MonoNs()) * s.scale.load());
    default: return MonoNs();
  }
}

std::int64_t SysTicks() {
  ClockState& s = S();
  switch (Mode()) {
    case ClockMode::Manual: {
      std::lock_guard<std::mutex> g(s.m);
      return s.manualSysBase + (s.manualNow.load() - s.manualSysAnchor) / 100;
    }
    case ClockMode::Scaled: {
      std::lock_guard<std::mutex> g(s.m);
      return RealTicks() + s.scaledSysOffset +
             static_cast<std::int64_t>(static_cast<double>(MonoNs()) * (s.scale.load() - 1.0) / 100.0);
    }
    default: return RealTicks();
  }
}

std::string CurrentName() {
  ThreadRec& r = Self();
  if (!r.label.empty()) return r.label;
  char buf[32] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0 && buf[0]) return buf;
  return "tid " + std::to_string(static_cast<std::int64_t>(::syscall(SYS_gettid)));
}

void SetManual(std::chrono::nanoseconds start) {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.manualNow.store(start.count());
  s.manualSysBase = 1'735'689'600LL * 10'000'000LL;  // 2025-01-01 00:00:00 UTC
  s.manualSysAnchor = start.count();
  s.tzSet = true;
  s.tz = TIME_ZONE_INFORMATION{};  // UTC
  s.pending.clear();
  s.mode.store(static_cast<int>(ClockMode::Manual));
}

void SetReal() {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.tzSet = false;
  s.pending.clear();
  s.mode.store(static_cast<int>(ClockMode::Real));
}

void SetScaled(double factor) {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.scale.store(factor);
  // Keep system time continuous with the host's at the switch.
  s.scaledSysOffset = -static_cast<std::int64_t>(static_cast<double>(MonoNs()) * (factor - 1.0) / 100.0);
  s.mode.store(static_cast<int>(ClockMode::Scaled));
}

void SetPerformanceFrequency(std::int64_t hz) {
  if (hz <= 0) throw std::invalid_argument("performance frequency must be positive");
  S().frequency.store(hz);
}

void SetManualSystemTime(system_clock::time_point t) {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.manualSysBase = t.time_since_epoch().count();
  s.manualSysAnchor = s.manualNow.load();
}

void SetTimeZone(const TIME_ZONE_INFORMATION& tzi) {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.tz = tzi;
  s.tzSet = true;
}

void SetGuard(std::chrono::milliseconds guard) {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.guard = guard;
}

std::vector<WaiterInfo> Waiters() {
  ClockState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<WaiterInfo> out;
  for (WaitNode* n : s.waiters)
    out.push_back({n->thread->lastName, n->deadline.value_or(steady_clock::time_point::max())});
  return out;
}

namespace {

// Waits (clock mutex held) until every woken thread blocked again or ended.
void Settle(std::unique_lock<std::mutex>& lk) {
  ClockState& s = S();
  auto until = std::chrono::steady_clock::now() + s.guard;
  while (!s.pending.empty()) {
    if (s.settled.wait_until(lk, until) == std::cv_status::timeout && !s.pending.empty()) {
      std::string names;
      for (ThreadRec* r : s.pending) {
        if (!names.empty()) names += ", ";
        names += "'" + r->lastName + "'";
      }
      s.pending.clear();
      throw std::runtime_error("clock advance: thread " + names + " did not block again in a platform wait within " +
                               std::to_string(s.guard.count()) + " ms");
    }
  }
}

}  // namespace

void AdvanceTo(steady_clock::time_point t) {
  ClockState& s = S();
  if (Mode() != ClockMode::Manual) throw std::logic_error("clock advance needs manual mode");
  std::unique_lock<std::mutex> lk(s.m);
  s.pending.erase(&Self());
  Settle(lk);
  const std::int64_t target = t.time_since_epoch().count();
  for (;;) {
    std::optional<std::int64_t> next;
    for (WaitNode* n : s.waiters)
      if (n->deadline) {
        std::int64_t d = n->deadline->time_since_epoch().count();
        if (!next || d < *next) next = d;
      }
    if (!next || *next > target) {
      if (target > s.manualNow.load()) s.manualNow.store(target);
      return;
    }
    if (*next > s.manualNow.load()) s.manualNow.store(*next);
    const std::int64_t now = s.manualNow.load();
    for (auto it = s.waiters.begin(); it != s.waiters.end();) {
      WaitNode* n = *it;
      if (n->deadline && n->deadline->time_since_epoch().count() <= now) {
        it = s.waiters.erase(it);
        n->inClock = false;
        s.pending.insert(n->thread);
        std::lock_guard<std::mutex> ng(n->m);
        n->timedOut = true;
        n->cv.notify_one();
      } else {
        ++it;
      }
    }
    Settle(lk);
  }
}

}  // namespace detail

using detail::ClockMode;
using detail::ClockState;
using detail::S;
using detail::WaitNode;

steady_clock::time_point steady_clock::now() noexcept {
  return time_point(duration(detail::NowNs()));
}

system_clock::time_point system_clock::now() noexcept {
  return time_point(duration(detail::SysTicks()));
}

std::time_t system_clock::to_time_t(const time_point& t) noexcept {
  auto ticks = t.time_since_epoch().count();
  auto secs = ticks / 10'000'000;
  if (ticks % 10'000'000 < 0) --secs;
  return static_cast<std::time_t>(secs);
}

// --- CondVar ------------------------------------------------------------------------------------------

CondVar::~CondVar() = default;

steady_clock::time_point CondVar::Deadline(std::chrono::nanoseconds d) {
  auto now = steady_clock::now();
  if (d.count() < 0) d = {};
  if (d > steady_clock::time_point::max() - now) return steady_clock::time_point::max();
  return now + d;
}

namespace {

void Wake(WaitNode* n) {
  ClockState& s = S();
  if (s.mode.load() == static_cast<int>(ClockMode::Manual)) {
    std::lock_guard<std::mutex> g(s.m);
    if (n->inClock) {
      s.waiters.remove(n);
      n->inClock = false;
    }
    s.pending.insert(n->thread);
    std::lock_guard<std::mutex> ng(n->m);
    n->signalled = true;
    n->cv.notify_one();
    return;
  }
  std::lock_guard<std::mutex> ng(n->m);
  n->signalled = true;
  n->cv.notify_one();
}

}  // namespace

void CondVar::notify_one() {
  std::lock_guard<std::mutex> g(listMutex_);
  if (waiters_.empty()) return;
  WaitNode* n = waiters_.front();
  waiters_.pop_front();
  n->inCv = false;
  Wake(n);
}

void CondVar::notify_all() {
  std::lock_guard<std::mutex> g(listMutex_);
  while (!waiters_.empty()) {
    WaitNode* n = waiters_.front();
    waiters_.pop_front();
    n->inCv = false;
    Wake(n);
  }
}

void CondVar::wait(std::unique_lock<std::mutex>& lk) { WaitImpl(lk, std::nullopt); }

std::cv_status CondVar::wait_until(std::unique_lock<std::mutex>& lk, steady_clock::time_point t) {
  return WaitImpl(lk, t);
}

std::cv_status CondVar::WaitImpl(std::unique_lock<std::mutex>& lk, std::optional<steady_clock::time_point> t) {
  ClockState& s = S();
  const ClockMode mode = detail::Mode();
  if (t && t == steady_clock::time_point::max()) t.reset();
  if (t && *t <= steady_clock::now()) return std::cv_status::timeout;

  WaitNode node;
  node.deadline = t;
  node.thread = &detail::Self();
  {
    std::lock_guard<std::mutex> g(listMutex_);
    waiters_.push_back(&node);
    node.inCv = true;
  }
  if (mode == ClockMode::Manual) {
    std::lock_guard<std::mutex> g(s.m);
    node.thread->lastName = detail::CurrentName();
    // Checked again under the clock's lock: an advance since the check above has passed this
    // waiter by, and no later advance would time it out.
    if (t && t->time_since_epoch().count() <= s.manualNow.load()) {
      std::lock_guard<std::mutex> ng(node.m);
      node.timedOut = true;
    } else {
      s.waiters.push_back(&node);
      node.inClock = true;
      if (s.pending.erase(node.thread)) s.settled.notify_all();
    }
  }
  lk.unlock();
  {
    std::unique_lock<std::mutex> nl(node.m);
    if (mode == ClockMode::Manual || !t) {
      node.cv.wait(nl, [&] { return node.signalled || node.timedOut; });
    } else {
      // Real or scaled: wait real time for the remaining platform time.
      for (;;) {
        if (node.signalled) break;
        auto left = *t - steady_clock::now();
        if (left.count() <= 0) {
          node.timedOut = true;
          break;
        }
        double scale = mode == ClockMode::Scaled ? s.scale.load() : 1.0;
        auto realLeft = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(left.count()) / scale));
        if (realLeft > std::chrono::hours(24 * 365)) realLeft = std::chrono::hours(24 * 365);
        node.cv.wait_until(nl, std::chrono::steady_clock::now() + realLeft + std::chrono::nanoseconds(1));
      }
    }
  }
  if (mode == ClockMode::Manual) {
    std::lock_guard<std::mutex> g(s.m);
    if (node.inClock) {
      s.waiters.remove(&node);
      node.inClock = false;
    }
  }
  {
    std::lock_guard<std::mutex> g(listMutex_);
    if (node.inCv) {
      waiters_.remove(&node);
      node.inCv = false;
    }
  }
  lk.lock();
  return node.signalled ? std::cv_status::no_timeout : std::cv_status::timeout;
}

// --- sleeping -------------------------------------------------------------------------------------

namespace this_thread {

void sleep_until(steady_clock::time_point t) {
  std::mutex m;
  CondVar cv;
  std::unique_lock<std::mutex> lk(m);
  while (steady_clock::now() < t) cv.wait_until(lk, t);
}

void sleep_for(std::chrono::nanoseconds d) {
  if (d.count() <= 0) {
    std::this_thread::yield();
    return;
  }
  auto now = steady_clock::now();
  if (d > steady_clock::time_point::max() - now) {
    Sleep(INFINITE);
  }
  sleep_until(now + d);
}

}  // namespace this_thread

void Sleep(DWORD ms) {
  if (ms == INFINITE) {
    std::mutex m;
    CondVar cv;
    std::unique_lock<std::mutex> lk(m);
    for (;;) cv.wait(lk);
  }
  this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// --- PeriodicTimer --------------------------------------------------------------------------------

PeriodicTimer::PeriodicTimer(std::chrono::nanoseconds period, std::function<void()> fn, std::string threadName)
    : period_(period), fn_(std::move(fn)), name_(std::move(threadName)) {
  if (period_.count() <= 0) throw std::invalid_argument("PeriodicTimer period must be positive");
  thread_ = std::thread([this] { Run(); });
}

void PeriodicTimer::Run() {
  if (!name_.empty()) {
    sim::SetThreadLabel(name_);
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  }
  auto next = steady_clock::now() + period_;
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (cv_.wait_until(lk, next, [this] { return stop_; })) return;
    lk.unlock();
    try {
      fn_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "PeriodicTimer %s: callback threw: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "PeriodicTimer %s: callback threw\n", name_.c_str());
    }
    lk.lock();
    next += period_;
    auto now = steady_clock::now();
    if (next < now) next = now;  // a long tick skips the ticks it missed
  }
}

void PeriodicTimer::Stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PeriodicTimer::~PeriodicTimer() {
  Stop();
  if (thread_.joinable()) thread_.detach();
}

// --- readings -------------------------------------------------------------------------------------

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(detail::NowNs() / 1'000'000); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64() & 0xFFFFFFFFu); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  const std::int64_t now = detail::NowNs();
  const auto frequency = S().frequency.load();
  // Windows' usual 10 MHz is a division by a constant; any other rate takes the wide product.
  if (frequency == 10'000'000 && now >= 0) {
    count->QuadPart = static_cast<LONGLONG>(static_cast<std::uint64_t>(now) / 100u);
    return TRUE;
  }
  unsigned __int128 ns = static_cast<unsigned __int128>(now);
  unsigned __int128 v = ns * static_cast<unsigned __int128>(frequency) / 1'000'000'000u;
  count->QuadPart = static_cast<LONGLONG>(v);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (!freq) return FALSE;
  freq->QuadPart = S().frequency.load();
  return TRUE;
}

FILETIME ToFileTime(system_clock::time_point t) {
  const std::uint64_t v = static_cast<std::uint64_t>(t.time_since_epoch().count() + kFileTimeUnixEpoch);
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

system_clock::time_point FromFileTime(const FILETIME& ft) {
  const std::int64_t v =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return system_clock::time_point(system_clock::duration(v - kFileTimeUnixEpoch));
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  if (ft) *ft = ToFileTime(system_clock::now());
}

void GetSystemTimePreciseAsFileTime(FILETIME* ft) {
  if (ft) *ft = ToFileTime(system_clock::now());
}

// --- calendar -------------------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Broken {
  std::int64_t year;
  unsigned month, day, hour, minute, second, ms, dow, yday;
};

// 100-ns ticks since 1970 → calendar parts.
Broken Break(std::int64_t ticks) {
  std::int64_t ms = FloorDiv(ticks, 10'000);
  std::int64_t days = FloorDiv(ms, 86'400'000);
  std::int64_t msOfDay = ms - days * 86'400'000;
  Broken b{};
  CivilFromDays(days, b.year, b.month, b.day);
  b.hour = static_cast<unsigned>(msOfDay / 3'600'000);
  b.minute = static_cast<unsigned>(msOfDay / 60'000 % 60);
  b.second = static_cast<unsigned>(msOfDay / 1000 % 60);
  b.ms = static_cast<unsigned>(msOfDay % 1000);
  b.dow = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  b.yday = static_cast<unsigned>(days - DaysFromCivil(b.year, 1, 1));
  return b;
}

SYSTEMTIME ToSystemTime(const Broken& b) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(b.year);
  st.wMonth = static_cast<WORD>(b.month);
  st.wDayOfWeek = static_cast<WORD>(b.dow);
  st.wDay = static_cast<WORD>(b.day);
  st.wHour = static_cast<WORD>(b.hour);
  st.wMinute = static_cast<WORD>(b.minute);
  st.wSecond = static_cast<WORD>(b.second);
  st.wMilliseconds = static_cast<WORD>(b.ms);
  return st;
}

// The moment (local ticks since 1970) a "day-in-month" rule fires in a year.
std::int64_t RuleMoment(const SYSTEMTIME& r, std::int64_t year) {
  if (r.wYear != 0) {  // absolute date
    return (DaysFromCivil(r.wYear, r.wMonth, r.wDay) * 86'400'000LL + r.wHour * 3'600'000LL + r.wMinute * 60'000LL +
            r.wSecond * 1000LL) *
           10'000;
  }
  std::int64_t first = DaysFromCivil(year, r.wMonth, 1);
  unsigned firstDow = static_cast<unsigned>(((first % 7) + 11) % 7);
  std::int64_t day = first + (r.wDayOfWeek + 7 - firstDow) % 7 + 7 * (r.wDay - 1);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned len = kDays[r.wMonth - 1];
  if (r.wMonth == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) len = 29;
  while (day >= first + len) day -= 7;  // week 5 means the last one
  return (day * 86'400'000LL + r.wHour * 3'600'000LL + r.wMinute * 60'000LL + r.wSecond * 1000LL) * 10'000;
}

// Minutes to add to UTC for local time under the zone, and whether daylight time applies.
LONG OffsetUnder(const TIME_ZONE_INFORMATION& tz, std::int64_t utcTicks, bool* daylight) {
  *daylight = false;
  if (tz.DaylightDate.wMonth == 0 || tz.StandardDate.wMonth == 0) return -(tz.Bias + tz.StandardBias);
  std::int64_t year = Break(utcTicks - static_cast<std::int64_t>(tz.Bias + tz.StandardBias) * 600'000'000LL).year;
  // The daylight rule is in local standard time, the standard rule in local daylight time.
  std::int64_t start = RuleMoment(tz.DaylightDate, year) + static_cast<std::int64_t>(tz.Bias + tz.StandardBias) * 600'000'000LL;
  std::int64_t end = RuleMoment(tz.StandardDate, year) + static_cast<std::int64_t>(tz.Bias + tz.DaylightBias) * 600'000'000LL;
  bool dst = start < end ? (utcTicks >= start && utcTicks < end) : !(utcTicks >= end && utcTicks < start);
  *daylight = dst;
  return -(tz.Bias + (dst ? tz.DaylightBias : tz.StandardBias));
}

// Local ticks for UTC ticks in the modelled zone.
std::int64_t ToLocalTicks(std::int64_t utcTicks, bool* daylight) {
  ClockState& s = S();
  bool tzSet;
  TIME_ZONE_INFORMATION tz;
  const bool manual = detail::Mode() == ClockMode::Manual;
  {
    std::lock_guard<std::mutex> g(s.m);
    tzSet = s.tzSet || manual;
    tz = s.tz;
  }
  if (tzSet) return utcTicks + static_cast<std::int64_t>(OffsetUnder(tz, utcTicks, daylight)) * 600'000'000LL;
  // Host zone.
  std::time_t secs = static_cast<std::time_t>(FloorDiv(utcTicks, 10'000'000));
  std::tm tmv{};
  ::localtime_r(&secs, &tmv);
  *daylight = tmv.tm_isdst > 0;
  return utcTicks + static_cast<std::int64_t>(tmv.tm_gmtoff) * 10'000'000LL;
}

}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
  if (st) *st = ToSystemTime(Break(system_clock::now().time_since_epoch().count()));
}

void GetLocalTime(SYSTEMTIME* st) {
  if (!st) return;
  bool dst = false;
  *st = ToSystemTime(Break(ToLocalTicks(system_clock::now().time_since_epoch().count(), &dst)));
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return FALSE;
  std::uint64_t v = (static_cast<std::uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  if (v > 0x7FFFFFFFFFFFFFFFull) return FALSE;
  *st = ToSystemTime(Break(static_cast<std::int64_t>(v) - kFileTimeUnixEpoch));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return FALSE;
  if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601)
    return FALSE;
  std::int64_t ms = DaysFromCivil(st->wYear, st->wMonth, st->wDay) * 86'400'000LL + st->wHour * 3'600'000LL +
                    st->wMinute * 60'000LL + st->wSecond * 1000LL + st->wMilliseconds;
  *ft = ToFileTime(system_clock::time_point(system_clock::duration(ms * 10'000)));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  if (!ft || !local) return FALSE;
  bool dst = false;
  auto utc = FromFileTime(*ft).time_since_epoch().count();
  *local = ToFileTime(system_clock::time_point(system_clock::duration(ToLocalTicks(utc, &dst))));
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  if (!utc || !local) return FALSE;
  FILETIME ft;
  if (!SystemTimeToFileTime(utc, &ft)) return FALSE;
  auto ticks = FromFileTime(ft).time_since_epoch().count();
  bool dst = false;
  std::int64_t lt = tz ? ticks + static_cast<std::int64_t>(OffsetUnder(*tz, ticks, &dst)) * 600'000'000LL
                       : ToLocalTicks(ticks, &dst);
  *local = ToSystemTime(Break(lt));
  return TRUE;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) {
  if (!tzi) return TIME_ZONE_ID_INVALID;
  ClockState& s = S();
  bool tzSet;
  const bool manual = detail::Mode() == ClockMode::Manual;
  {
    std::lock_guard<std::mutex> g(s.m);
    tzSet = s.tzSet || manual;
    *tzi = s.tz;
  }
  if (!tzSet) {
    // Host zone, as a fixed bias at this moment.
    std::time_t now = static_cast<std::time_t>(FloorDiv(system_clock::now().time_since_epoch().count(), 10'000'000));
    std::tm tmv{};
    ::localtime_r(&now, &tmv);
    *tzi = TIME_ZONE_INFORMATION{};
    tzi->Bias = static_cast<LONG>(-tmv.tm_gmtoff / 60);
    return TIME_ZONE_ID_UNKNOWN;
  }
  if (tzi->DaylightDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  bool dst = false;
  OffsetUnder(*tzi, system_clock::now().time_since_epoch().count(), &dst);
  return dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

LocalTimeParts LocalTime(const FILETIME& ft) {
  bool dst = false;
  Broken b = Break(ToLocalTicks(FromFileTime(ft).time_since_epoch().count(), &dst));
  LocalTimeParts p{};
  p.year = static_cast<int>(b.year);
  p.month = static_cast<int>(b.month);
  p.day = static_cast<int>(b.day);
  p.hour = static_cast<int>(b.hour);
  p.minute = static_cast<int>(b.minute);
  p.second = static_cast<int>(b.second);
  p.millisecond = static_cast<int>(b.ms);
  p.dayOfWeek = static_cast<int>(b.dow);
  p.tm = std::tm{};
  p.tm.tm_year = p.year - 1900;
  p.tm.tm_mon = p.month - 1;
  p.tm.tm_mday = p.day;
  p.tm.tm_hour = p.hour;
  p.tm.tm_min = p.minute;
  p.tm.tm_sec = p.second;
  p.tm.tm_wday = p.dayOfWeek;
  p.tm.tm_yday = static_cast<int>(b.yday);
  p.tm.tm_isdst = dst ? 1 : 0;
  return p;
}

}  // namespace w32

namespace w32::sim {

BlockedOutsideClock::BlockedOutsideClock() {
  detail::ClockState& s = detail::S();
  std::lock_guard<std::mutex> g(s.m);
  if (s.pending.erase(&detail::Self())) s.settled.notify_all();
}

BlockedOutsideClock::~BlockedOutsideClock() = default;

void SetThreadLabel(std::string name) { detail::Self().label = std::move(name); }
std::string ThreadLabel() { return detail::CurrentName(); }

}  // namespace w32::sim
