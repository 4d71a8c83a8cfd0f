// The platform clock on Windows: the performance counter for steady time, the precise system time
// for wall time, and condition variables whose timed waits run on that steady time.
#include "w32/clock.h"

#include <condition_variable>

#include "win_types.h"

namespace w32 {

namespace detail {
struct WaitNode {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
};
}  // namespace detail

namespace {

std::int64_t Frequency() {
  static const std::int64_t frequency = [] {
    ::LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  return frequency;
}

std::int64_t FileTimeTicks(const ::FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

steady_clock::time_point steady_clock::now() noexcept {
  ::LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  const std::int64_t f = Frequency();
  const std::int64_t ticks = c.QuadPart;
  return time_point(duration(ticks / f * 1'000'000'000 + ticks % f * 1'000'000'000 / f));
}

system_clock::time_point system_clock::now() noexcept {
  ::FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return time_point(duration(FileTimeTicks(ft) - kFileTimeUnixEpoch));
}

std::time_t system_clock::to_time_t(const time_point& t) noexcept {
  return static_cast<std::time_t>(t.time_since_epoch().count() / 10'000'000);
}

void this_thread::sleep_for(std::chrono::nanoseconds d) { sleep_until(steady_clock::now() + d); }

void this_thread::sleep_until(steady_clock::time_point t) {
  for (auto now = steady_clock::now(); now < t; now = steady_clock::now()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    ::Sleep(static_cast<::DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
  }
}

// --- CondVar: each waiter waits on a node of its own; notifications take nodes in arrival order.

CondVar::~CondVar() = default;

steady_clock::time_point CondVar::Deadline(std::chrono::nanoseconds d) { return steady_clock::now() + d; }

void CondVar::notify_one() {
  std::lock_guard<std::mutex> list(listMutex_);
  if (waiters_.empty()) return;
  detail::WaitNode* node = waiters_.front();
  waiters_.pop_front();
  std::lock_guard<std::mutex> n(node->m);
  node->signalled = true;
  node->cv.notify_one();
}

void CondVar::notify_all() {
  std::lock_guard<std::mutex> list(listMutex_);
  for (detail::WaitNode* node : waiters_) {
    std::lock_guard<std::mutex> n(node->m);
    node->signalled = true;
    node->cv.notify_one();
  }
  waiters_.clear();
}

void CondVar::wait(std::unique_lock<std::mutex>& lk) { WaitImpl(lk, std::nullopt); }

std::cv_status CondVar::wait_until(std::unique_lock<std::mutex>& lk, steady_clock::time_point t) {
  return WaitImpl(lk, t);
}

std::cv_status CondVar::WaitImpl(std::unique_lock<std::mutex>& lk, std::optional<steady_clock::time_point> t) {
  detail::WaitNode node;
  {
    std::lock_guard<std::mutex> list(listMutex_);
    waiters_.push_back(&node);
  }
  bool timedOut = false;
  {
    std::unique_lock<std::mutex> n(node.m);
    lk.unlock();
    while (!node.signalled) {
      if (!t) {
        node.cv.wait(n);
        continue;
      }
      const auto now = steady_clock::now();
      if (now >= *t) {
        timedOut = true;
        break;
      }
      node.cv.wait_for(n, std::chrono::nanoseconds(*t - now));
    }
  }
  {
    // A notifier pops the node under the list lock, so it is done with the node once this holds.
    std::lock_guard<std::mutex> list(listMutex_);
    waiters_.remove(&node);
  }
  lk.lock();
  return timedOut && !node.signalled ? std::cv_status::timeout : std::cv_status::no_timeout;
}

// --- PeriodicTimer

PeriodicTimer::PeriodicTimer(std::chrono::nanoseconds period, std::function<void()> fn, std::string threadName)
    : period_(period), fn_(std::move(fn)), name_(std::move(threadName)), thread_([this] { Run(); }) {}

void PeriodicTimer::Run() {
  auto due = steady_clock::now() + period_;
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (cv_.wait_until(lk, due, [this] { return stop_; })) return;
    lk.unlock();
    fn_();
    lk.lock();
    due += period_;
  }
}

void PeriodicTimer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PeriodicTimer::~PeriodicTimer() { Stop(); }

// --- FILETIME helpers

FILETIME ToFileTime(system_clock::time_point t) {
  const auto ticks = static_cast<std::uint64_t>(t.time_since_epoch().count() + kFileTimeUnixEpoch);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

system_clock::time_point FromFileTime(const FILETIME& ft) {
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return system_clock::time_point(system_clock::duration(ticks - kFileTimeUnixEpoch));
}

LocalTimeParts LocalTime(const FILETIME& ft) {
  ::FILETIME utc{ft.dwLowDateTime, ft.dwHighDateTime};
  ::FILETIME local{};
  ::SYSTEMTIME st{};
  ::FileTimeToLocalFileTime(&utc, &local);
  ::FileTimeToSystemTime(&local, &st);
  LocalTimeParts parts{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                       st.wDayOfWeek, std::tm{}};
  parts.tm.tm_year = st.wYear - 1900;
  parts.tm.tm_mon = st.wMonth - 1;
  parts.tm.tm_mday = st.wDay;
  parts.tm.tm_hour = st.wHour;
  parts.tm.tm_min = st.wMinute;
  parts.tm.tm_sec = st.wSecond;
  parts.tm.tm_wday = st.wDayOfWeek;
  parts.tm.tm_isdst = -1;
  return parts;
}

}  // namespace w32
