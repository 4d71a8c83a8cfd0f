// Another process's command line, as a reader of its memory finds it: the process's basic
// information points at a PEB, whose parameters point at the command line, all built from its record.
#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/process_internal.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"

namespace w32 {

using nlohmann::json;
using namespace procimpl;

namespace {

// Where the synthetic blocks sit in every target's address space.
constexpr std::uintptr_t kPebAddress = 0x000000B1E2F3A000ull;
constexpr std::uintptr_t kParametersAddress = 0x000001A4C0DE0000ull;
constexpr std::uintptr_t kCommandLineAddress = 0x000001A4C0DE2000ull;

std::u16string CommandLineOf(const ProcState& st) {
  std::optional<json> rec;
  if (st.pid == GetCurrentProcessId()) rec = sim::SelfRecord();
  else rec = sim::ReadProcessRecord(st.pid);
  if (rec) return sim::Widen(rec->value("commandLine", std::string()));
  if (IsScriptedPid(st.pid)) {
    for (const auto& l : Launches())
      if (l.pid == st.pid) return l.commandLine;
  }
  return {};
}

// The three blocks of one target, as its memory would hold them.
struct SyntheticMemory {
  std::vector<std::uint8_t> peb, parameters, commandLine;
};

SyntheticMemory BuildMemory(const ProcState& st) {
  SyntheticMemory m;
  std::u16string cmd = CommandLineOf(st);
  if (cmd.size() > 0x7FFE) cmd.resize(0x7FFE);  // a counted string holds at most 65,534 bytes
  m.commandLine.resize((cmd.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(m.commandLine.data(), cmd.data(), cmd.size() * sizeof(char16_t));
  RTL_USER_PROCESS_PARAMETERS params{};
  params.CommandLine.Length = static_cast<USHORT>(cmd.size() * sizeof(char16_t));
  params.CommandLine.MaximumLength = static_cast<USHORT>(params.CommandLine.Length + sizeof(char16_t));
  params.CommandLine.Buffer = cmd.empty() ? nullptr : reinterpret_cast<char16_t*>(kCommandLineAddress);
  m.parameters.resize(sizeof params);
  std::memcpy(m.parameters.data(), &params, sizeof params);
  PEB peb{};
  peb.ProcessParameters = reinterpret_cast<RTL_USER_PROCESS_PARAMETERS*>(kParametersAddress);
  m.peb.resize(sizeof peb);
  std::memcpy(m.peb.data(), &peb, sizeof peb);
  return m;
}

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, ULONG* ReturnLength) {
  auto p = ProcessFromHandle(ProcessHandle);
  if (!p) return STATUS_INVALID_HANDLE;
  if (auto code = sim::Injected("NtQueryInformationProcess", ProcessHandle, static_cast<INT32>(ProcessInformationClass)))
    return static_cast<NTSTATUS>(*code);
  if (ProcessInformationClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (ProcessInformationLength != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!ProcessInformation) return STATUS_ACCESS_VIOLATION;
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) return STATUS_ACCESS_DENIED;
  PROCESS_BASIC_INFORMATION info{};
  info.ExitStatus = static_cast<NTSTATUS>(p->state->Ended() ? p->state->ExitCode() : STILL_ACTIVE);
  info.PebBaseAddress = reinterpret_cast<PVOID>(kPebAddress);
  info.AffinityMask = 0xFF;
  info.BasePriority = 8;
  info.UniqueProcessId = p->state->pid;
  info.InheritedFromUniqueProcessId = sim::ParentOf(p->state->pid).value_or(0);
  std::memcpy(ProcessInformation, &info, sizeof info);
  if (ReturnLength) *ReturnLength = sizeof info;
  return STATUS_SUCCESS;
}

BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                       SIZE_T* lpNumberOfBytesRead) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!(p->access & PROCESS_VM_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("ReadProcessMemory", hProcess, lpBaseAddress, nSize)) {
    SetLastError(*code);
    return FALSE;
  }
  SyntheticMemory m = BuildMemory(*p->state);
  const auto address = reinterpret_cast<std::uintptr_t>(lpBaseAddress);
  const std::pair<std::uintptr_t, const std::vector<std::uint8_t>*> blocks[] = {
      {kPebAddress, &m.peb}, {kParametersAddress, &m.parameters}, {kCommandLineAddress, &m.commandLine}};
  for (const auto& [base, bytes] : blocks) {
    if (address < base || address >= base + bytes->size()) continue;
    const std::size_t offset = address - base;
    const std::size_t n = std::min<std::size_t>(nSize, bytes->size() - offset);
    if (n && lpBuffer) std::memcpy(lpBuffer, bytes->data() + offset, n);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = n;
    if (n < nSize) {
      SetLastError(ERROR_PARTIAL_COPY);
      return FALSE;
    }
    return TRUE;
  }
  SetLastError(ERROR_PARTIAL_COPY);
  return FALSE;
}

}  // namespace w32
