// Toolhelp snapshots: the live processes with a record in this root and their threads.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <type_traits>

#include "internal/process_local.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"

namespace w32 {

namespace fs = std::filesystem;
using namespace procimpl::local;

namespace {

struct SnapEntry {
  DWORD pid;
  DWORD parent;
  DWORD threads;
  std::u16string exe;
};

struct SnapshotObject : sim::KernelObject {
  const char* Kind() const override { return "Snapshot"; }
  std::vector<SnapEntry> processes;
  std::vector<std::pair<DWORD, DWORD>> threads;  // tid, owner pid
  std::size_t nextProcess = 0, nextThread = 0;
  std::mutex m;
};

std::vector<DWORD> TasksOf(DWORD pid) {
  std::vector<DWORD> out;
  std::error_code ec;
  // Stepped with an error code: the folder goes when the process is reaped during the walk.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) out.push_back(std::stoul(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The next item of one of the snapshot's lists, with the errors Toolhelp gives: a bad handle, an
// entry whose dwSize is too small, the end of the list.
template <class Item>
std::optional<Item> NextSnapItem(HANDLE h, bool sizeOk, std::vector<Item> SnapshotObject::*list,
                                 std::size_t SnapshotObject::*cursor, bool first) {
  auto snap = sim::LookupHandleAs<SnapshotObject>(h);
  if (!snap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if (!sizeOk) {
    SetLastError(ERROR_BAD_LENGTH);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> g(snap->m);
  if (first) (*snap).*cursor = 0;
  if ((*snap).*cursor >= ((*snap).*list).size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return std::nullopt;
  }
  return ((*snap).*list)[((*snap).*cursor)++];
}

template <class Entry>
BOOL FillProcess(HANDLE h, Entry* pe, bool first) {
  auto e = NextSnapItem(h, pe && pe->dwSize >= sizeof(Entry), &SnapshotObject::processes,
                        &SnapshotObject::nextProcess, first);
  if (!e) return FALSE;
  DWORD size = pe->dwSize;
  std::memset(pe, 0, sizeof(Entry));
  pe->dwSize = size;
  pe->th32ProcessID = e->pid;
  pe->cntThreads = e->threads;
  pe->th32ParentProcessID = e->parent;
  pe->pcPriClassBase = 8;
  if constexpr (std::is_same_v<Entry, PROCESSENTRY32W>) {
    std::size_t n = std::min<std::size_t>(e->exe.size(), MAX_PATH - 1);
    std::copy(e->exe.begin(), e->exe.begin() + static_cast<std::ptrdiff_t>(n), pe->szExeFile);
  } else {
    std::string s = sim::Narrow(e->exe);
    std::size_t n = std::min<std::size_t>(s.size(), MAX_PATH - 1);
    std::memcpy(pe->szExeFile, s.data(), n);
  }
  return TRUE;
}

BOOL FillThread(HANDLE h, THREADENTRY32* te, bool first) {
  auto e = NextSnapItem(h, te && te->dwSize >= sizeof(THREADENTRY32), &SnapshotObject::threads,
                        &SnapshotObject::nextThread, first);
  if (!e) return FALSE;
  DWORD size = te->dwSize;
  std::memset(te, 0, sizeof *te);
  te->dwSize = size;
  te->th32ThreadID = e->first;
  te->th32OwnerProcessID = e->second;
  te->tpBasePri = 8;
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
  if (auto code = sim::Injected("CreateToolhelp32Snapshot", dwFlags)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  if (dwFlags & ~(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  sim::SelfRecord();
  auto snap = std::make_shared<SnapshotObject>();
  for (DWORD pid : sim::LiveRecordedPids()) {
    auto rec = sim::ReadProcessRecord(pid);
    if (!rec) continue;
    auto tasks = TasksOf(pid);
    if (dwFlags & TH32CS_SNAPPROCESS)
      snap->processes.push_back({pid, rec->value("parent", DWORD{0}), static_cast<DWORD>(tasks.size()),
                                 FileNameOf(sim::Widen(rec->value("image", std::string())))});
    if (dwFlags & TH32CS_SNAPTHREAD)
      for (DWORD t : tasks) snap->threads.emplace_back(t, pid);
  }
  return sim::InsertHandle(snap);
}

BOOL Process32FirstW(HANDLE h, PROCESSENTRY32W* pe) { return FillProcess(h, pe, true); }
BOOL Process32NextW(HANDLE h, PROCESSENTRY32W* pe) { return FillProcess(h, pe, false); }
BOOL Process32First(HANDLE h, PROCESSENTRY32* pe) { return FillProcess(h, pe, true); }
BOOL Process32Next(HANDLE h, PROCESSENTRY32* pe) { return FillProcess(h, pe, false); }
BOOL Thread32First(HANDLE h, THREADENTRY32* te) { return FillThread(h, te, true); }
BOOL Thread32Next(HANDLE h, THREADENTRY32* te) { return FillThread(h, te, false); }

}  // namespace w32
