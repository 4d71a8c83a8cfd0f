// Job objects: a job kills its members and their recorded descendants, with their process groups,
// when it is terminated and, with KILL_ON_JOB_CLOSE, when its last handle closes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "internal/process_internal.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"

namespace w32 {

using nlohmann::json;
using namespace procimpl;

namespace {

struct JobObject : sim::KernelObject {
  const char* Kind() const override { return "Job"; }
  ~JobObject() override {
    if (killOnClose) Kill(0);
  }
  std::mutex m;
  std::string id;
  bool killOnClose = false;
  DWORD limitFlags = 0;
  std::vector<std::shared_ptr<ProcState>> members;

  // Members, and the recorded descendants of members, still running.
  void Kill(UINT code) {
    std::vector<std::shared_ptr<ProcState>> ms;
    {
      std::lock_guard<std::mutex> g(m);
      ms = members;
    }
    std::set<DWORD> pids;
    for (auto& p : ms)
      if (!p->Ended()) pids.insert(p->pid);
    // Descendants: processes whose record chain of parents reaches a member.
    for (DWORD pid : sim::LiveRecordedPids()) {
      DWORD cur = pid;
      for (int depth = 0; depth < 64; ++depth) {
        if (pids.count(cur)) {
          pids.insert(pid);
          break;
        }
        auto parent = sim::ParentOf(cur);
        if (!parent) break;
        cur = *parent;
      }
    }
    for (auto& p : ms)
      if (IsScriptedPid(p->pid)) p->Terminate(code);
    for (DWORD pid : pids) {
      if (IsScriptedPid(pid) || pid == GetCurrentProcessId()) continue;
      sim::UpdateProcessRecord(pid, [&](json& j) { j["exitCode"] = code; });
      pid_t pg = ::getpgid(static_cast<pid_t>(pid));
      if (pg == static_cast<pid_t>(pid))
        ::kill(-pg, SIGKILL);
      else
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
};

std::atomic<unsigned> gJobCounter{0};

}  // namespace

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES*, LPCWSTR lpName) {
  if (lpName && *lpName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // named jobs are not used
    return nullptr;
  }
  if (auto code = sim::Injected("CreateJobObjectW")) {
    SetLastError(*code);
    return nullptr;
  }
  auto job = std::make_shared<JobObject>();
  job->id = std::to_string(::getpid()) + "." + std::to_string(++gJobCounter);
  SetLastError(ERROR_SUCCESS);
  return sim::InsertHandle(job);
}

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES* sa, LPCSTR lpName) {
  if (lpName && *lpName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  return CreateJobObjectW(sa, nullptr);
}

BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD len) {
  auto job = sim::LookupHandleAs<JobObject>(hJob);
  if (!job) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD flags = 0;
  if (cls == JobObjectExtendedLimitInformation) {
    if (!info || len != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
  } else if (cls == JobObjectBasicLimitInformation) {
    if (!info || len != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    flags = static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION*>(info)->LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
      SetLastError(ERROR_INVALID_PARAMETER);  // an extended-limit flag
      return FALSE;
    }
  } else {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  constexpr DWORD kModelled =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (flags & ~kModelled) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (auto code = sim::Injected("SetInformationJobObject", hJob, flags)) {
    SetLastError(*code);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(job->m);
  job->limitFlags = flags;
  job->killOnClose = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
  return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
  auto job = sim::LookupHandleAs<JobObject>(hJob);
  auto p = ProcessFromHandle(hProcess);
  if (!job || !p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(p->access & (PROCESS_SET_QUOTA | PROCESS_TERMINATE))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (p->state->Ended()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("AssignProcessToJobObject", hJob, hProcess)) {
    SetLastError(*code);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(job->m);
    job->members.push_back(p->state);
  }
  if (!IsScriptedPid(p->state->pid)) {
    if (p->state->pid == GetCurrentProcessId()) sim::SelfRecord();
    sim::UpdateProcessRecord(p->state->pid, [&](json& j) { j["job"] = job->id; });
  }
  return TRUE;
}

BOOL TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  auto job = sim::LookupHandleAs<JobObject>(hJob);
  if (!job) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto code = sim::Injected("TerminateJobObject", hJob, uExitCode)) {
    SetLastError(*code);
    return FALSE;
  }
  job->Kill(uExitCode);
  return TRUE;
}

}  // namespace w32
