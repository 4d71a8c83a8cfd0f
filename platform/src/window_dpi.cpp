// DPI awareness contexts: the process's, set once, and each thread's, kept with its message queue.
#include <cstdint>
#include <mutex>

#include "internal/process_internal.h"
#include "internal/window_internal.h"
#include "internal/window_local.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {

using procimpl::CurrentTid;
namespace wi = procimpl::win;
using namespace wi::local;

namespace {

bool ValidDpi(DPI_AWARENESS_CONTEXT c) {
  auto v = reinterpret_cast<std::intptr_t>(c);
  return v >= -5 && v <= -1;
}

}  // namespace

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  BOOL ok = FALSE;
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(S().m);
    if (!ValidDpi(value)) {
      err = ERROR_INVALID_PARAMETER;
    } else if (S().processDpi) {
      err = ERROR_ACCESS_DENIED;
    } else {
      S().processDpi = value;
      ok = TRUE;
    }
  }
  if (ok) {
    if (auto code = sim::Injected("SetProcessDpiAwarenessContext", value)) {
      std::lock_guard<std::mutex> g(S().m);
      S().processDpi = nullptr;
      ok = FALSE;
      err = *code;
    }
  }
  Journal("SetProcessDpiAwarenessContext", 0, reinterpret_cast<std::intptr_t>(value), ok);
  if (!ok) SetLastError(err);
  return ok;
}

DPI_AWARENESS_CONTEXT SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT ctx) {
  DPI_AWARENESS_CONTEXT old = nullptr;
  bool ok = ValidDpi(ctx);
  if (ok) {
    if (auto code = sim::Injected("SetThreadDpiAwarenessContext", ctx)) {
      Journal("SetThreadDpiAwarenessContext", CurrentTid(), reinterpret_cast<std::intptr_t>(ctx), FALSE);
      SetLastError(*code);
      return nullptr;
    }
    auto q = MyQueue();
    std::lock_guard<std::mutex> g(S().m);
    old = q->dpi ? q->dpi : (S().processDpi ? S().processDpi : DPI_AWARENESS_CONTEXT_UNAWARE);
    q->dpi = ctx;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  Journal("SetThreadDpiAwarenessContext", CurrentTid(), reinterpret_cast<std::intptr_t>(ctx), ok);
  return old;
}

BOOL AreDpiAwarenessContextsEqual(DPI_AWARENESS_CONTEXT a, DPI_AWARENESS_CONTEXT b) {
  return ValidDpi(a) && ValidDpi(b) && a == b ? TRUE : FALSE;
}

DPI_AWARENESS_CONTEXT GetThreadDpiAwarenessContext() {
  auto q = MyQueue();
  std::lock_guard<std::mutex> g(S().m);
  return q->dpi ? q->dpi : (S().processDpi ? S().processDpi : DPI_AWARENESS_CONTEXT_UNAWARE);
}

namespace procimpl::win {

DPI_AWARENESS_CONTEXT ProcessDpi() {
  std::lock_guard<std::mutex> g(S().m);
  return S().processDpi;
}

}  // namespace procimpl::win

}  // namespace w32
