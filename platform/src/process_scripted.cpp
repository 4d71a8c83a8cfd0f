// Scripted children: the control side's launcher, which starts no real process and ends each child
// as its script says.
#include <algorithm>

#include "internal/process_local.h"
#include "w32/errors.h"
#include "w32/strings.h"

namespace w32 {

using namespace procimpl;
using namespace procimpl::local;

namespace {

struct ScriptedProc : ProcState {
  ScriptEntry entry;
  steady_clock::time_point start;
  bool terminated = false;  // KernelLock
  DWORD terminateCode = 0;
  bool EndedLocked() override {
    if (terminated) return true;
    return entry.kind == ScriptEntry::Kind::ExitAfter && steady_clock::now() >= start + entry.after;
  }
  std::optional<steady_clock::time_point> EndTime() override {
    if (entry.kind == ScriptEntry::Kind::ExitAfter) return start + entry.after;
    return std::nullopt;
  }
  DWORD ExitCode() override {
    std::lock_guard<std::mutex> lk(sim::KernelLock());
    return terminated ? terminateCode : entry.exitCode;
  }
  BOOL Terminate(UINT code) override {
    {
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      if (EndedLocked()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      terminated = true;
      terminateCode = code;
    }
    sim::SignalKernelObjects();
    return TRUE;
  }
};

}  // namespace

namespace procimpl {

namespace local {

std::optional<BOOL> StartScripted(LaunchRecord& journal, LPCWSTR lpApplicationName, std::u16string_view cmd,
                                  DWORD dwCreationFlags, PROCESS_INFORMATION* pi) {
  Registry& r = R();
  std::unique_lock<std::mutex> g(r.m);
  if (!r.scripted) return std::nullopt;
  journal.scripted = true;
  std::u16string image = FileNameOf(lpApplicationName ? std::u16string_view(lpApplicationName)
                                                      : std::u16string_view(FirstToken(cmd)));
  auto it = std::find_if(r.script.begin(), r.script.end(), [&](const ScriptEntry& e) {
    return e.image.empty() || Upcase(e.image) == Upcase(image) || Upcase(e.image + u".exe") == Upcase(image);
  });
  if (it == r.script.end() || it->kind == ScriptEntry::Kind::FailToStart) {
    DWORD err = it == r.script.end() ? ERROR_FILE_NOT_FOUND : it->error;
    if (it != r.script.end()) r.script.erase(it);
    journal.error = err;
    r.launches.push_back(journal);
    g.unlock();
    SetLastError(err);
    return FALSE;
  }
  auto st = std::make_shared<ScriptedProc>();
  st->entry = *it;
  r.script.erase(it);
  st->pid = r.nextScriptedPid;
  r.nextScriptedPid += 4;
  st->start = steady_clock::now();
  r.known[st->pid] = st;
  journal.started = true;
  journal.pid = st->pid;
  r.launches.push_back(journal);
  g.unlock();
  return ReturnStarted(st, st->pid + 1, dwCreationFlags, pi);
}

}  // namespace local

void UseScripted(bool on) {
  std::lock_guard<std::mutex> g(R().m);
  R().scripted = on;
  if (!on) R().script.clear();
}
void AddScript(ScriptEntry e) {
  std::lock_guard<std::mutex> g(R().m);
  R().script.push_back(std::move(e));
}

}  // namespace procimpl

}  // namespace w32
