// Between the window area and its control side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  std::vector<std::int64_t> args;  // the call's other arguments, in order
};
std::vector<CallRecord> Calls();
void ClearCalls();
// Appends to the ordered journal of this process.
void Record(std::string call, std::uintptr_t target, std::int64_t value, BOOL result,
            std::vector<std::int64_t> args = {});

// Messages sent or posted to seeded windows of pseudo-processes, in order (this process's sends).
struct SeededMessage {
  std::uintptr_t hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool posted = false;
  DWORD thread = 0;
};
std::vector<SeededMessage> SeededMessages(std::uintptr_t hwnd);
void ClearSeededMessages();
// Window-position batches: DeferWindowPos hands back a new handle while renewing.
void RenewDeferHandles(bool renew);
std::size_t OpenDeferBatches();
bool HasQueue(DWORD tid);
void SetForeground(HWND h);
void LiftForegroundLock(bool lifted);
nlohmann::json TableSnapshot();
DPI_AWARENESS_CONTEXT ProcessDpi();
// The machine-wide window table (front to back under "windows").
sim::SharedJson& WindowTable();
bool ProcessAlive(DWORD pid);
// The window model met windows of `pid`: once that process has ended (now, or when the reaper sees
// it end), its windows are destroyed as Windows destroys a dead process's windows.
void WatchWindowOwner(DWORD pid);
// Destroys the windows of a process that has ended: out of the table (and out of the foreground),
// their content files removed. Nothing for a live process.
void ReclaimWindowsOf(DWORD pid);
bool IsLocalWindow(HWND h);
// The table entry of a live window (any process), from the parsed table the window model keeps
// (shared with it, not copied).
std::shared_ptr<const nlohmann::json> CachedEntry(std::uintptr_t hwnd);
// What the hot calls read of a live window's entry, parsed once per table generation with it;
// what a pass reads of every window first (owner, process, the rectangle its monitor follows)
// shares the record's first cache line.
struct EntryFacts {
  DWORD pid = 0;
  DWORD tid = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::uintptr_t owner = 0;
  RECT rect{};
  std::int64_t replyDelayMs = 0;
  std::u16string_view title;  // into the parsed table's own storage, valid as long as the facts
  bool seeded = false;
  bool hung = false;
  bool hasAnswers = false;  // the entry has an "answers" table (read from CachedEntry)
};
std::shared_ptr<const EntryFacts> CachedFacts(std::uintptr_t hwnd);
// The same facts without a reference count: valid until this thread's next look-up in the
// window table, for a call that reads them at once.
const EntryFacts* FactsView(std::uintptr_t hwnd);
// The foreground window of the parsed table; 0 when none is set or it is no longer live.
std::uintptr_t CachedForeground();
// Runs fn on thread tid while it pumps messages, as Windows runs low-level hooks and out-of-context
// WinEvent callbacks there. With a wait: at most that long (platform time) for the answer (on the
// calling thread itself: at once); nullopt when the thread has no queue, ended or did not answer in
// time. Without: queued, nullopt.
std::optional<LRESULT> RunOnThread(DWORD tid, std::function<LRESULT()> fn,
                                   std::optional<std::chrono::nanoseconds> wait);
// EVENT_SYSTEM_FOREGROUND to the WinEvent hooks of this process (winevent.cpp).
void RaiseForeground(HWND h);
// The key of a seeded window's answer row: "<message>", or "<message>:<wParam>" for one wParam.
inline std::string AnswerKey(UINT message, std::optional<WPARAM> wParam) {
  return wParam ? std::to_string(message) + ":" + std::to_string(*wParam) : std::to_string(message);
}

}  // namespace w32::procimpl::win
