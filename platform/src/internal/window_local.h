// Between the pieces of the window area that keep this process's classes, windows and message
// queues (window.cpp, window_messages.cpp, window_foreground.cpp, window_dpi.cpp). No other area
// includes it; theirs are window_internal.h and window_hooks.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/clock.h"
#include "w32/sim/root.h"
#include "w32/window.h"
#include "window_internal.h"

namespace w32::procimpl::win::local {

inline constexpr std::uintptr_t kDesktop = 0x00010010;

inline std::uintptr_t V(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }
inline HWND H(std::uintptr_t v) { return reinterpret_cast<HWND>(v); }

struct ClassInfo {
  ATOM atom = 0;
  std::u16string name;
  WNDPROC proc = nullptr;
  int wndExtra = 0;
  HINSTANCE instance = nullptr;
  UINT style = 0;
  bool unicode = true;
  std::uintptr_t icon = 0;
  std::uintptr_t iconSm = 0;
  std::uintptr_t background = 0;  // hbrBackground: a system colour index + 1, or none
};

struct WindowInfo {
  std::uintptr_t hwnd = 0;
  std::u16string classKey;
  std::u16string className;
  WNDPROC proc = nullptr;
  std::u16string title;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect{};
  std::uintptr_t parent = 0;
  std::uintptr_t owner = 0;
  DWORD tid = 0;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  std::vector<BYTE> extra;
  bool messageOnly = false;
  bool unicode = true;
  bool destroying = false;
  std::uintptr_t classIcon = 0;
  std::uintptr_t classIconSm = 0;
  std::uintptr_t classBackground = 0;
  bool needsPaint = false;  // shown and not painted since: WM_PAINT comes when the queue is empty
  bool perMonitorDpi = false;
};

struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::function<LRESULT()> call;  // a hook or WinEvent callback run on the receiving thread
  LRESULT result = 0;
  bool done = false;
  bool cancelled = false;
  bool failed = false;
  std::shared_ptr<void> keep;  // what lParam points to, for messages nobody waits for
};

struct Queue {
  DWORD tid = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quitCode = 0;
  bool dead = false;
  bool inGetMessage = false;
  steady_clock::time_point lastPump;
  DPI_AWARENESS_CONTEXT dpi = nullptr;
};

// Enough for what a test looks back on; small enough that a long run of passes over many seeded
// windows keeps writing over memory in the cache.
inline constexpr std::size_t kSeededMessageLimit = 4096;

// The latest kSeededMessageLimit messages to seeded windows in a fixed ring, so recording one
// never allocates.
class SeededMessageRing {
 public:
  void Push(const SeededMessage& m) {
    if (ring_.size() < kSeededMessageLimit) {
      ring_.push_back(m);
      return;
    }
    ring_[oldest_] = m;
    oldest_ = (oldest_ + 1) % ring_.size();
  }
  // Oldest first.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (std::size_t i = 0; i < ring_.size(); ++i) fn(ring_[(oldest_ + i) % ring_.size()]);
  }
  void Clear() {
    ring_.clear();
    oldest_ = 0;
  }

 private:
  std::vector<SeededMessage> ring_;
  std::size_t oldest_ = 0;  // once full
};

struct State {
  std::mutex m;
  CondVar cv;  // any queue changed
  std::map<std::u16string, ClassInfo> classes;
  ATOM nextAtom = 0xC000;
  std::map<std::uintptr_t, WindowInfo> windows;
  // The size of `windows`, written under the lock with it: look-ups of other programs' windows
  // skip the lock while this process has none of its own.
  std::atomic<std::size_t> localCount{0};
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  DPI_AWARENESS_CONTEXT processDpi = nullptr;
  std::vector<CallRecord> journal;
  SeededMessageRing seededMessages;
  std::uintptr_t nextLocalHandle = 0;
};

inline State& S() {
  static State* s = new State;
  return *s;
}

// The machine-wide window table, one cached document per root.
sim::SharedJson& Table();
bool PidAlive(DWORD pid);

inline std::shared_ptr<const nlohmann::json> TableEntry(std::uintptr_t hwnd) { return CachedEntry(hwnd); }

inline void Journal(std::string call, std::uintptr_t target, std::int64_t value, BOOL result) {
  Record(std::move(call), target, value, result);
}

// Takes the windows out of the table (and out of the foreground), pruning those of ended processes.
void UnpublishWindows(const std::vector<std::uintptr_t>& hwnds);

// A thread's queue; created on the thread's first windowing call.
std::shared_ptr<Queue> QueueLocked(DWORD tid, bool create);
// The calling thread's queue (made on first use).
std::shared_ptr<Queue> MyQueue();

inline bool LocalWindowLocked(std::uintptr_t h) { return S().windows.count(h) != 0; }

inline LRESULT CallProc(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (!proc) return 0;
  return proc(h, msg, w, l);
}

}  // namespace w32::procimpl::win::local
