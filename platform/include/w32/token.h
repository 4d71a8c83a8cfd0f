// Access tokens and sessions: the modelled identity of each process (user SID, integrity level,
// elevation, Windows session), kept in its process record. All processes run as one Linux user.
#pragma once

#include "w32/types.h"

namespace w32 {

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

enum TOKEN_INFORMATION_CLASS : INT32 {
  TokenUser = 1,
  TokenSessionId = 12,
  TokenElevation = 20,
  TokenIntegrityLevel = 25,
};

enum SECURITY_IMPERSONATION_LEVEL : INT32 {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

enum TOKEN_TYPE : INT32 {
  TokenPrimary = 1,
  TokenImpersonation = 2,
};

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD SECURITY_MANDATORY_UNTRUSTED_RID = 0x0000;
inline constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
inline constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
inline constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
inline constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;

inline constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle);
// TokenUser, TokenIntegrityLevel (the RID in the label's last sub-authority), TokenElevation,
// TokenSessionId. A short buffer gives ERROR_INSUFFICIENT_BUFFER with the size in *ReturnLength.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, DWORD* ReturnLength);
BOOL DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, SECURITY_ATTRIBUTES* lpTokenAttributes,
                      SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType, HANDLE* phNewToken);

// SID helpers over the variable-length SID layout.
BOOL IsValidSid(PSID pSid);
DWORD GetLengthSid(PSID pSid);
BOOL EqualSid(PSID pSid1, PSID pSid2);
UCHAR* GetSidSubAuthorityCount(PSID pSid);
DWORD* GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);

// Privileges. A token holds the privileges of its account: LocalSystem and elevated tokens every
// one in the table, others SeChangeNotifyPrivilege, SeShutdownPrivilege, SeUndockPrivilege,
// SeIncreaseWorkingSetPrivilege and SeTimeZonePrivilege. Adjustments are recorded in the calling
// process's record ("privileges": name → enabled).
inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);

// Names ignore case; an unknown name gives ERROR_NO_SUCH_PRIVILEGE. Only the local system (NULL or
// empty system name).
BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, LUID* lpLuid);
// TRUE with ERROR_SUCCESS, or TRUE with ERROR_NOT_ALL_ASSIGNED when the token lacks one of them;
// FALSE for a token opened without TOKEN_ADJUST_PRIVILEGES (ERROR_ACCESS_DENIED) or an unknown LUID.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, TOKEN_PRIVILEGES* NewState,
                           DWORD BufferLength, TOKEN_PRIVILEGES* PreviousState, DWORD* ReturnLength);

// 0xFFFFFFFF when there is no console session.
DWORD WTSGetActiveConsoleSessionId();
// Only a LocalSystem caller (else ERROR_PRIVILEGE_NOT_HELD); nobody logged on in that session gives
// ERROR_NO_TOKEN. The token is the user's, at medium integrity, not elevated.
BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken);
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

}  // namespace w32
