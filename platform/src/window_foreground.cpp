// The foreground window: who may move it (the foreground lock, AllowSetForegroundWindow's grants),
// and the move itself, which brings the window to the top of the z-order.
#include <unistd.h>

#include <mutex>

#include "internal/window_internal.h"
#include "internal/window_local.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {

using nlohmann::json;
namespace wi = procimpl::win;
using namespace wi::local;

namespace {

// Whether this process may move the foreground now.
bool MayTakeForeground(const json& t) {
  if (t.value("foregroundLockLifted", false)) return true;
  if (t.value("anyMaySetForeground", false)) return true;
  DWORD me = static_cast<DWORD>(::getpid());
  for (const auto& p : t.value("foregroundGrants", json::array()))
    if (p.get<DWORD>() == me) return true;
  std::uintptr_t fg = t.value("foreground", std::uintptr_t{0});
  if (fg == 0) return true;
  for (const auto& w : t.value("windows", json::array())) {
    if (w.value("hwnd", std::uintptr_t{0}) == fg) {
      DWORD pid = w.value("pid", DWORD{0});
      return pid == me || !PidAlive(pid);
    }
  }
  return true;  // the foreground window is gone
}

}  // namespace

// Read from the parsed table the window model keeps: callers ask once per window of a pass.
HWND GetForegroundWindow() { return H(wi::CachedForeground()); }

BOOL SetForegroundWindow(HWND hWnd) {
  BOOL ok = FALSE;
  if (auto code = sim::Injected("SetForegroundWindow", hWnd)) {
    Journal("SetForegroundWindow", V(hWnd), 0, FALSE);
    SetLastError(*code);
    return FALSE;
  }
  auto entry = TableEntry(V(hWnd));
  if (entry && entry->value("parent", std::uintptr_t{0}) == 0) {
    Table().Update([&](json& t) {
      if (!MayTakeForeground(t)) return;
      t["foreground"] = V(hWnd);
      t["foregroundGrants"] = json::array();
      t["anyMaySetForeground"] = false;
      // The foreground window comes to the top of the z-order.
      auto& ws = t["windows"];
      for (auto it = ws.begin(); it != ws.end(); ++it) {
        if (it->value("hwnd", std::uintptr_t{0}) == V(hWnd)) {
          json e = *it;
          ws.erase(it);
          ws.insert(ws.begin(), e);
          break;
        }
      }
      ok = TRUE;
    });
  }
  Journal("SetForegroundWindow", V(hWnd), 0, ok);
  if (ok) procimpl::win::RaiseForeground(hWnd);
  return ok;
}

BOOL AllowSetForegroundWindow(DWORD dwProcessId) {
  BOOL ok = FALSE;
  DWORD err = ERROR_ACCESS_DENIED;
  if (dwProcessId != ASFW_ANY && !PidAlive(dwProcessId)) {
    err = ERROR_INVALID_PARAMETER;
  } else if (auto code = sim::Injected("AllowSetForegroundWindow", dwProcessId)) {
    err = *code;
  } else {
    Table().Update([&](json& t) {
      if (!MayTakeForeground(t)) return;
      if (dwProcessId == ASFW_ANY) {
        t["anyMaySetForeground"] = true;
      } else {
        auto& g = t["foregroundGrants"];
        if (!g.is_array()) g = json::array();
        g.push_back(dwProcessId);
      }
      ok = TRUE;
    });
  }
  Journal("AllowSetForegroundWindow", dwProcessId, 0, ok);
  if (!ok) SetLastError(err);
  return ok;
}

namespace procimpl::win {

void SetForeground(HWND h) {
  Table().Update([&](json& t) { t["foreground"] = V(h); });
  RaiseForeground(h);
}

void LiftForegroundLock(bool lifted) {
  Table().Update([&](json& t) { t["foregroundLockLifted"] = lifted; });
}

}  // namespace procimpl::win

}  // namespace w32
