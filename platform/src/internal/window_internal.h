// Between the window area and its control side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/sim/root.h"
#include "w32/window.h"

namespace w32::procimpl::win {

struct CallRecord {
  std::string call;
  std::uintptr_t target = 0;  // window, pid or tid
  std::int64_t value = 0;     // DPI context and the like
  BOOL result = 0;
  DWORD thread = 0;
  DWORD process = 0;
};
std::vector<CallRecord> Calls();
bool HasQueue(DWORD tid);
void SetForeground(HWND h);
void LiftForegroundLock(bool lifted);
nlohmann::json TableSnapshot();
DPI_AWARENESS_CONTEXT ProcessDpi();
// The machine-wide window table (front to back under "windows").
sim::SharedJson& WindowTable();
bool ProcessAlive(DWORD pid);
bool IsLocalWindow(HWND h);
// The table entry of a live window (any process), from the parsed table the window model keeps.
std::optional<nlohmann::json> CachedEntry(std::uintptr_t hwnd);
// Runs fn on thread tid while it pumps messages, as Windows runs low-level hooks and out-of-context
// WinEvent callbacks there. With a wait: at most that long (platform time) for the answer (on the
// calling thread itself: at once); nullopt when the thread has no queue, ended or did not answer in
// time. Without: queued, nullopt.
std::optional<LRESULT> RunOnThread(DWORD tid, std::function<LRESULT()> fn,
                                   std::optional<std::chrono::nanoseconds> wait);
// EVENT_SYSTEM_FOREGROUND to the WinEvent hooks of this process (winevent.cpp).
void RaiseForeground(HWND h);

}  // namespace w32::procimpl::win
