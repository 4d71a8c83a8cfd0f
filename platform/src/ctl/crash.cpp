#include "w32/ctl/crash.h"

#include "../internal/crash_internal.h"
#include "w32/thread.h"

namespace w32::ctl {

void Crash::scriptStack(DWORD threadId, std::vector<Frame> frames) {
  std::vector<detail::crash::Frame> out;
  out.reserve(frames.size());
  for (auto& f : frames) out.push_back({f.address, f.module, f.base, f.symbol, f.displacement, f.file, f.line});
  detail::crash::ScriptStack(threadId, std::move(out));
}

LONG Crash::raise(DWORD code, DWORD64 address) {
  auto filter = detail::crash::Filter();
  if (!filter) return EXCEPTION_CONTINUE_SEARCH;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionAddress = reinterpret_cast<PVOID>(address);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  detail::crash::FillContext(GetCurrentThreadId(), context);
  context.Rip = address;
  EXCEPTION_POINTERS pointers{&record, &context};
  return filter(&pointers);
}

LPTOP_LEVEL_EXCEPTION_FILTER Crash::filter() { return detail::crash::Filter(); }
std::size_t Crash::symInitializeCalls() { return detail::crash::SymInitializeCalls(); }
void Crash::reset() { detail::crash::Reset(); }

}  // namespace w32::ctl
