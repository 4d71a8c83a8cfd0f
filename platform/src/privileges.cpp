// Privilege look-up and adjustment on the modelled tokens; adjustments land in the process record.
#include <array>
#include <string_view>

#include "internal/process_internal.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"
#include "w32/token.h"

namespace w32 {

namespace {

struct Privilege {
  std::u16string_view name;
  DWORD luid;
  bool everyone;  // held by standard users too
};

// Windows's LUID values.
constexpr std::array<Privilege, 17> kPrivileges = {{
    {u"SeCreateTokenPrivilege", 2, false},
    {u"SeAssignPrimaryTokenPrivilege", 3, false},
    {u"SeLockMemoryPrivilege", 4, false},
    {u"SeIncreaseQuotaPrivilege", 5, false},
    {u"SeTcbPrivilege", 7, false},
    {u"SeSecurityPrivilege", 8, false},
    {u"SeTakeOwnershipPrivilege", 9, false},
    {u"SeLoadDriverPrivilege", 10, false},
    {u"SeBackupPrivilege", 17, false},
    {u"SeRestorePrivilege", 18, false},
    {u"SeShutdownPrivilege", 19, true},
    {u"SeDebugPrivilege", 20, false},
    {u"SeChangeNotifyPrivilege", 23, true},
    {u"SeUndockPrivilege", 25, true},
    {u"SeImpersonatePrivilege", 29, false},
    {u"SeIncreaseWorkingSetPrivilege", 33, true},
    {u"SeTimeZonePrivilege", 34, true},
}};

const Privilege* ByLuid(const LUID& luid) {
  if (luid.HighPart != 0) return nullptr;
  for (const auto& p : kPrivileges)
    if (p.luid == luid.LowPart) return &p;
  return nullptr;
}

}  // namespace

BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, LUID* lpLuid) {
  if (auto code = sim::Injected("LookupPrivilegeValueW", lpName ? lpName : u"")) {
    SetLastError(*code);
    return FALSE;
  }
  if (!lpName || !lpLuid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpSystemName && *lpSystemName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const auto& p : kPrivileges) {
    if (EqualsIgnoreCase(p.name, lpName)) {
      lpLuid->LowPart = p.luid;
      lpLuid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, TOKEN_PRIVILEGES* NewState, DWORD,
                           TOKEN_PRIVILEGES* PreviousState, DWORD* ReturnLength) {
  if (auto code = sim::Injected("AdjustTokenPrivileges")) {
    SetLastError(*code);
    return FALSE;
  }
  auto token = sim::LookupHandleAs<procimpl::TokenObject>(TokenHandle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(token->access & TOKEN_ADJUST_PRIVILEGES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!DisableAllPrivileges && !NewState) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (PreviousState || ReturnLength) {
    if (ReturnLength) *ReturnLength = 0;
  }
  const bool all = token->state.elevated || token->state.user == sim::kLocalSystemSid;
  bool missing = false;
  nlohmann::json changes = nlohmann::json::object();
  if (DisableAllPrivileges) {
    for (const auto& p : kPrivileges) changes[ToUtf8(p.name)] = false;
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const auto* p = ByLuid(NewState->Privileges[i].Luid);
      if (!p) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
      }
      if (!all && !p->everyone) {
        missing = true;
        continue;
      }
      changes[ToUtf8(p->name)] =
          (NewState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  sim::UpdateProcessRecord(GetCurrentProcessId(), [&](nlohmann::json& r) {
    for (auto it = changes.begin(); it != changes.end(); ++it) r["privileges"][it.key()] = it.value();
  });
  SetLastError(missing ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

}  // namespace w32
