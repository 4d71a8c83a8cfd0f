#include "capture/capture_session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/wgc.h"

namespace paneforge {

namespace {

// Never destroyed: the client's render thread may run the copy pass during static destruction.
std::mutex& g_sessionListLock = *new std::mutex;
std::vector<std::shared_ptr<WindowCaptureSessionBase>>& s_instances =
    *new std::vector<std::shared_ptr<WindowCaptureSessionBase>>;

std::atomic<std::int32_t> g_requestedPrioritized{-1};
std::atomic<std::int32_t> g_effectivePrioritized{-1};

// Steady-clock nanoseconds of the first pass; INT64_MIN until it ran.
constexpr std::int64_t kNoFirstPass = INT64_MIN;
std::atomic<std::int64_t> g_firstPassTime{kNoFirstPass};
std::atomic<std::int64_t> g_lastPublishedSecond{0};

void UpdateInstanceCountLocked() {
  GetCaptureMetrics().captureInstancesAll.store(static_cast<std::int32_t>(s_instances.size()),
                                                std::memory_order_relaxed);
}

void RaiseMax(std::atomic<std::int32_t>& target, std::int32_t value) {
  std::int32_t cur = target.load(std::memory_order_relaxed);
  while (value > cur && !target.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

CaptureMetrics& GetCaptureMetrics() {
  static CaptureMetrics metrics;
  return metrics;
}

nlohmann::json CaptureMetricsJson() {
  auto& m = GetCaptureMetrics();
  nlohmann::json j = nlohmann::json::object();
  j["captureInstancesAll"] = m.captureInstancesAll.load();
  j["captureInstancesActive"] = m.captureInstancesActive.load();
  j["capturesTotal"] = m.capturesTotal.load();
  j["capturesInLastSecond"] = m.capturesInLastSecond.load();
  j["copiesTotal"] = m.copiesTotal.load();
  j["copiesInLastSecond"] = m.copiesInLastSecond.load();
  j["maxCopiesInFrame"] = m.maxCopiesInFrame.load();
  j["maxCopiesDurationMicro"] = m.maxCopiesDurationMicro.load();
  return j;
}

void WindowCaptureSessionBase::CountCapture() {
  auto& m = GetCaptureMetrics();
  m.capturesTotal.fetch_add(1, std::memory_order_relaxed);
  m.capturesInCurrentSecond.fetch_add(1, std::memory_order_relaxed);
  metrics_[CapturesTotal].fetch_add(1, std::memory_order_relaxed);
  metrics_[CapturesInCurrentSecond].fetch_add(1, std::memory_order_relaxed);
}

void WindowCaptureSessionBase::CountCopy() {
  auto& m = GetCaptureMetrics();
  m.copiesTotal.fetch_add(1, std::memory_order_relaxed);
  m.copiesInCurrentSecond.fetch_add(1, std::memory_order_relaxed);
  m.copiesInFrame.fetch_add(1, std::memory_order_relaxed);
}

void WindowCaptureSessionBase::RollOverSecond() {
  metrics_[CapturesInLastSecond].store(metrics_[CapturesInCurrentSecond].exchange(0, std::memory_order_relaxed),
                                       std::memory_order_relaxed);
}

void WindowCaptureSessionBase::PauseCounted() {
  if (closed_) throw w32::hresult_error(w32::RO_E_CLOSED);
  if (!paused_.exchange(true) && started_) GetCaptureMetrics().captureInstancesActive.fetch_sub(1);
}

void WindowCaptureSessionBase::ResumeCounted() {
  if (closed_) throw w32::hresult_error(w32::RO_E_CLOSED);
  if (paused_.exchange(false) && started_) GetCaptureMetrics().captureInstancesActive.fetch_add(1);
}

std::int32_t GenerateCaptureSessionId() {
  std::random_device rd;
  std::mt19937 gen(rd());
  return static_cast<std::int32_t>(gen());
}

std::mutex& CaptureSessionListLock() { return g_sessionListLock; }

void RegisterCaptureSession(std::shared_ptr<WindowCaptureSessionBase> session) {
  std::lock_guard lk(g_sessionListLock);
  s_instances.push_back(std::move(session));
  UpdateInstanceCountLocked();
}

bool UnregisterCaptureSessionLocked(const WindowCaptureSessionBase* session) {
  auto it = std::find_if(s_instances.begin(), s_instances.end(),
                         [session](const auto& p) { return p.get() == session; });
  bool found = it != s_instances.end();
  if (found) s_instances.erase(it);
  UpdateInstanceCountLocked();
  return found;
}

bool UnregisterCaptureSession(const WindowCaptureSessionBase* session) {
  std::lock_guard lk(g_sessionListLock);
  return UnregisterCaptureSessionLocked(session);
}

std::vector<std::shared_ptr<WindowCaptureSessionBase>> RegisteredCaptureSessions() {
  std::lock_guard lk(g_sessionListLock);
  return s_instances;
}

void SetRequestedPrioritizedWindow(std::int32_t windowId) { g_requestedPrioritized.store(windowId); }
std::int32_t RequestedPrioritizedWindow() { return g_requestedPrioritized.load(); }
std::int32_t EffectivePrioritizedWindow() { return g_effectivePrioritized.load(); }

namespace {

// The candidates of one pass, ordered once by their last copy time. The stalest is the one with
// the largest age in whole milliseconds, the earliest candidate among equal ages; a candidate of
// the prioritized window goes first.
class CopyOrder {
 public:
  CopyOrder(const std::vector<std::shared_ptr<WindowCaptureSessionBase>>& candidates, std::int32_t prioritized) {
    entries_.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      entries_.push_back({c->LastCopyTime(), i});
      if (c->WindowId() == prioritized) prioritized_.push_back(i);
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.last < b.last; });
    // Runs of one copy time: the sort is stable, so within a run the indices ascend and the first
    // candidate not taken is the run's earliest.
    for (std::size_t k = 0; k < entries_.size(); ++k)
      if (k == 0 || entries_[k].last != entries_[k - 1].last) runs_.push_back({k, k});
    for (std::size_t r = 0; r < runs_.size(); ++r) runs_[r].end = r + 1 < runs_.size() ? runs_[r + 1].cursor : entries_.size();
    taken_.assign(candidates.size(), false);
  }

  // The index of the next candidate to copy at `now`, or none.
  std::optional<std::size_t> Next(w32::steady_clock::time_point now) {
    while (nextPrioritized_ < prioritized_.size()) {
      std::size_t i = prioritized_[nextPrioritized_++];
      if (!taken_[i]) return Take(i);
    }
    while (headRun_ < runs_.size() && !Untaken(runs_[headRun_])) ++headRun_;
    if (headRun_ == runs_.size()) return std::nullopt;
    const auto best = std::chrono::duration_cast<std::chrono::milliseconds>(now - Last(runs_[headRun_]));
    if (best.count() <= 0) return std::nullopt;
    // Ages only fall along the order: the ties are the runs that follow whose age in whole
    // milliseconds is still `best`, that is whose copy time is at most now - best.
    const auto threshold = now - best;
    std::size_t choice = entries_[runs_[headRun_].cursor].index;
    for (std::size_t r = headRun_ + 1; r < runs_.size() && Last(runs_[r]) <= threshold; ++r)
      if (Untaken(runs_[r])) choice = std::min(choice, entries_[runs_[r].cursor].index);
    return Take(choice);
  }

 private:
  struct Entry {
    w32::steady_clock::time_point last;
    std::size_t index;
  };
  struct Run {
    std::size_t cursor;  // first entry of the run that may not be taken yet
    std::size_t end;
  };
  w32::steady_clock::time_point Last(const Run& run) const { return entries_[run.end - 1].last; }
  // Moves the run's cursor past taken entries; false when the whole run is taken.
  bool Untaken(Run& run) {
    while (run.cursor < run.end && taken_[entries_[run.cursor].index]) ++run.cursor;
    return run.cursor < run.end;
  }
  std::size_t Take(std::size_t i) {
    taken_[i] = true;
    return i;
  }
  std::vector<Entry> entries_;
  std::vector<Run> runs_;
  std::vector<std::size_t> prioritized_;
  std::vector<bool> taken_;
  std::size_t headRun_ = 0;
  std::size_t nextPrioritized_ = 0;
};

}  // namespace

std::shared_ptr<WindowCaptureSessionBase> SelectNextCaptureSession(
    std::vector<std::shared_ptr<WindowCaptureSessionBase>>& candidates) {
  if (candidates.empty()) return {};
  CopyOrder order(candidates, g_effectivePrioritized.load(std::memory_order_relaxed));
  auto choice = order.Next(w32::steady_clock::now());
  if (!choice) return {};
  auto chosen = std::move(candidates[*choice]);
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(*choice));
  return chosen;
}

void ProcessCapturingInstances() {
  const auto start = w32::steady_clock::now();
  if (g_requestedPrioritized.load() >= 0) g_effectivePrioritized.store(g_requestedPrioritized.load());

  std::vector<std::shared_ptr<WindowCaptureSessionBase>> candidates;
  {
    std::lock_guard lk(g_sessionListLock);
    candidates.reserve(s_instances.size());
    for (const auto& s : s_instances)
      if (s->IsCapturing(false)) candidates.push_back(s);
  }

  const std::int32_t prioritized = g_effectivePrioritized.load(std::memory_order_relaxed);
  CopyOrder order(candidates, prioritized);
  // One clock read per copy: the time after a copy is also the time the next choice is made at.
  auto now = start;
  std::int64_t elapsed = 0;
  while (auto choice = order.Next(now)) {
    const auto& session = candidates[*choice];
    const bool force = session->WindowId() == prioritized;
    FrameCopyResult result = session->GetFrameAndCopyToTarget(force);
    if (result == TooEarly && !force) break;
    now = w32::steady_clock::now();
    elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    if (elapsed >= 1800) break;
  }

  if (g_requestedPrioritized.load() < 0) g_effectivePrioritized.store(-1);

  auto& m = GetCaptureMetrics();
  if (elapsed > 4000)
    vlog::warn(
        "ProcessCapturingInstances: processing captures took more than limit. copy time = {} us. copies = {}",
        elapsed, m.copiesInFrame.load());

  RaiseMax(m.maxCopiesInFrameCurrentSecond, m.copiesInFrame.load(std::memory_order_relaxed));
  m.copiesInFrame.store(0, std::memory_order_relaxed);
  RaiseMax(m.maxCopiesDurationMicroCurrentSecond,
           static_cast<std::int32_t>(std::min<std::int64_t>(elapsed, INT32_MAX)));

  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 w32::steady_clock::now().time_since_epoch())
                                 .count();
  std::int64_t first = kNoFirstPass;
  if (!g_firstPassTime.compare_exchange_strong(first, nowNs)) {
    // `first` now holds the recorded time.
  } else {
    first = nowNs;
  }
  const std::int64_t second = (nowNs - first) / 1'000'000'000;
  if (second > g_lastPublishedSecond.load()) {
    g_lastPublishedSecond.store(second);
    m.capturesInLastSecond.store(m.capturesInCurrentSecond.exchange(0));
    m.copiesInLastSecond.store(m.copiesInCurrentSecond.exchange(0));
    m.maxCopiesInFrame.store(m.maxCopiesInFrameCurrentSecond.exchange(0));
    m.maxCopiesDurationMicro.store(m.maxCopiesDurationMicroCurrentSecond.exchange(0));
    std::lock_guard lk(g_sessionListLock);
    for (const auto& s : s_instances) s->RollOverSecond();
  }
}

void ResetCaptureStateForTesting() {
  std::vector<std::shared_ptr<WindowCaptureSessionBase>> gone;
  {
    std::lock_guard lk(g_sessionListLock);
    gone.swap(s_instances);
  }
  gone.clear();
  auto& m = GetCaptureMetrics();
  for (auto* f : {&m.captureInstancesAll, &m.captureInstancesActive, &m.capturesTotal, &m.capturesInLastSecond,
                  &m.copiesInFrame, &m.copiesTotal, &m.copiesInLastSecond, &m.maxCopiesInFrame,
                  &m.maxCopiesDurationMicro, &m.capturesInCurrentSecond, &m.copiesInCurrentSecond,
                  &m.maxCopiesInFrameCurrentSecond, &m.maxCopiesDurationMicroCurrentSecond})
    f->store(0);
  g_requestedPrioritized.store(-1);
  g_effectivePrioritized.store(-1);
  g_firstPassTime.store(kNoFirstPass);
  g_lastPublishedSecond.store(0);
}

}  // namespace paneforge
