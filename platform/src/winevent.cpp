// Out-of-context WinEvent hooks: each callback runs on its hooking thread's queue.
#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/winevent_internal.h"
#include "internal/process_internal.h"
#include "internal/window_internal.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {
namespace {

struct Hook {
  std::uintptr_t id;
  DWORD eventMin;
  DWORD eventMax;
  WINEVENTPROC proc;
  DWORD tid;
  DWORD flags;
};

struct State {
  std::mutex m;
  std::vector<Hook> hooks;
  std::uintptr_t next = 0x7E0010;
};

State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE, WINEVENTPROC proc, DWORD, DWORD,
                              DWORD dwFlags) {
  if (auto code = sim::Injected("SetWinEventHook", eventMin, eventMax)) {
    SetLastError(*code);
    return nullptr;
  }
  if (!proc || (dwFlags & WINEVENT_INCONTEXT) || eventMin > eventMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The hooking thread needs a queue for its callbacks.
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  std::lock_guard<std::mutex> g(S().m);
  Hook h{S().next, eventMin, eventMax, proc, procimpl::CurrentTid(), dwFlags};
  S().next += 4;
  S().hooks.push_back(h);
  return reinterpret_cast<HWINEVENTHOOK>(h.id);
}

BOOL UnhookWinEvent(HWINEVENTHOOK hook) {
  if (auto code = sim::Injected("UnhookWinEvent", hook)) {
    SetLastError(*code);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(S().m);
  auto& hs = S().hooks;
  auto it = std::find_if(hs.begin(), hs.end(), [&](const Hook& h) { return h.id == reinterpret_cast<std::uintptr_t>(hook); });
  if (it == hs.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  hs.erase(it);
  return TRUE;
}

namespace detail::winevent {

void Raise(DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD eventThread) {
  std::vector<Hook> targets;
  {
    std::lock_guard<std::mutex> g(S().m);
    for (const auto& h : S().hooks)
      if (event >= h.eventMin && event <= h.eventMax) targets.push_back(h);
  }
  DWORD time = GetTickCount();
  for (const auto& h : targets) {
    auto id = h.id;
    // A hook removed before its thread pumps gets nothing, as on Windows.
    procimpl::win::RunOnThread(
        h.tid,
        [=]() -> LRESULT {
          {
            std::lock_guard<std::mutex> g(S().m);
            if (std::none_of(S().hooks.begin(), S().hooks.end(), [&](const Hook& x) { return x.id == id; })) return 0;
          }
          h.proc(reinterpret_cast<HWINEVENTHOOK>(id), event, hwnd, idObject, idChild, eventThread, time);
          return 0;
        },
        std::nullopt);
  }
}

std::size_t HookCount() {
  std::lock_guard<std::mutex> g(S().m);
  return S().hooks.size();
}

}  // namespace detail::winevent

namespace procimpl::win {

void RaiseForeground(HWND h) {
  DWORD tid = h ? GetWindowThreadProcessId(h, nullptr) : 0;
  detail::winevent::Raise(EVENT_SYSTEM_FOREGROUND, h, OBJID_WINDOW, CHILDID_SELF, tid);
}

}  // namespace procimpl::win
}  // namespace w32
