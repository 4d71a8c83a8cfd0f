#include "w32/token.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "internal/process_internal.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/identity.h"
#include "w32/sim/inject.h"

namespace w32 {

using namespace procimpl;

namespace {

// "S-1-5-21-…" → the binary layout.
std::vector<BYTE> SidBytes(const std::string& text) {
  std::vector<std::uint64_t> parts;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, '-')) {
    if (item == "S" || item == "s") continue;
    parts.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  if (parts.size() < 2) parts = {1, 0};
  std::size_t subs = parts.size() - 2;
  std::vector<BYTE> out(8 + 4 * subs);
  out[0] = static_cast<BYTE>(parts[0]);
  out[1] = static_cast<BYTE>(subs);
  std::uint64_t auth = parts[1];
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<BYTE>(auth >> (8 * (5 - i)));
  for (std::size_t i = 0; i < subs; ++i) {
    DWORD v = static_cast<DWORD>(parts[2 + i]);
    std::memcpy(out.data() + 8 + 4 * i, &v, 4);
  }
  return out;
}

std::shared_ptr<TokenObject> TokenFromHandle(HANDLE h) {
  auto t = sim::LookupHandleAs<TokenObject>(h);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

// Writes a SID_AND_ATTRIBUTES followed by its SID.
BOOL PutSidAndAttributes(const std::vector<BYTE>& sid, DWORD attributes, LPVOID buf, DWORD len, DWORD* ret) {
  DWORD need = static_cast<DWORD>(sizeof(SID_AND_ATTRIBUTES) + sid.size());
  if (ret) *ret = need;
  if (!buf || len < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* sa = static_cast<SID_AND_ATTRIBUTES*>(buf);
  BYTE* sidAt = static_cast<BYTE*>(buf) + sizeof(SID_AND_ATTRIBUTES);
  std::memcpy(sidAt, sid.data(), sid.size());
  sa->Sid = sidAt;
  sa->Attributes = attributes;
  return TRUE;
}

}  // namespace

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle) {
  if (!TokenHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto p = ProcessFromHandle(ProcessHandle);
  if (!p) return FALSE;
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("OpenProcessToken", ProcessHandle, DesiredAccess)) {
    SetLastError(*code);
    return FALSE;
  }
  DWORD pid = p->state->pid;
  sim::TokenState state = IsScriptedPid(pid) ? sim::DefaultToken() : sim::ProcessToken(pid);
  if (pid != GetCurrentProcessId()) {
    // Another user's token needs an elevated or LocalSystem caller; so does more than querying a
    // token of higher integrity (its label forbids writing up, not reading).
    sim::TokenState me = sim::CurrentToken();
    bool privileged = me.elevated || me.user == sim::kLocalSystemSid;
    bool queryOnly = (DesiredAccess & ~(TOKEN_QUERY | TOKEN_QUERY_SOURCE)) == 0;
    if (!privileged && (me.user != state.user || (me.integrity < state.integrity && !queryOnly))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  *TokenHandle = sim::InsertHandle(std::make_shared<TokenObject>(state, DesiredAccess, true));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS cls, LPVOID buf, DWORD len, DWORD* ret) {
  auto t = TokenFromHandle(TokenHandle);
  if (!t) return FALSE;
  if (!ret) {
    SetLastError(ERROR_INVALID_PARAMETER);  // RPC_X_NULL_REF_POINTER on Windows; the caller always passes it
    return FALSE;
  }
  if (!(t->access & (TOKEN_QUERY | MAXIMUM_ALLOWED))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("GetTokenInformation", TokenHandle, static_cast<INT32>(cls))) {
    SetLastError(*code);
    return FALSE;
  }
  const sim::TokenState& s = t->state;
  switch (cls) {
    case TokenUser:
      return PutSidAndAttributes(SidBytes(s.user), 0, buf, len, ret);
    case TokenIntegrityLevel:
      return PutSidAndAttributes(SidBytes("S-1-16-" + std::to_string(s.integrity)), SE_GROUP_INTEGRITY, buf, len,
                                 ret);
    case TokenElevation:
    case TokenSessionId: {
      *ret = sizeof(DWORD);
      if (!buf || len < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      DWORD v = cls == TokenElevation ? (s.elevated ? 1u : 0u) : s.session;
      std::memcpy(buf, &v, sizeof v);
      return TRUE;
    }
  }
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

BOOL DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, SECURITY_ATTRIBUTES*,
                      SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType, HANDLE* phNewToken) {
  auto t = TokenFromHandle(hExistingToken);
  if (!t) return FALSE;
  if (!phNewToken || (TokenType != TokenPrimary && TokenType != TokenImpersonation) ||
      ImpersonationLevel < SecurityAnonymous || ImpersonationLevel > SecurityDelegation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(t->access & (TOKEN_DUPLICATE | MAXIMUM_ALLOWED))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("DuplicateTokenEx", hExistingToken, dwDesiredAccess)) {
    SetLastError(*code);
    return FALSE;
  }
  DWORD access = dwDesiredAccess == 0 ? t->access : dwDesiredAccess;
  if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
  *phNewToken = sim::InsertHandle(std::make_shared<TokenObject>(t->state, access, TokenType == TokenPrimary));
  return TRUE;
}

BOOL IsValidSid(PSID pSid) {
  auto* s = static_cast<const SID*>(pSid);
  return s && s->Revision == 1 && s->SubAuthorityCount <= 15;
}

DWORD GetLengthSid(PSID pSid) {
  auto* s = static_cast<const SID*>(pSid);
  return s ? 8u + 4u * s->SubAuthorityCount : 0u;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD la = GetLengthSid(a), lb = GetLengthSid(b);
  SetLastError(ERROR_SUCCESS);
  return la == lb && std::memcmp(a, b, la) == 0;
}

UCHAR* GetSidSubAuthorityCount(PSID pSid) { return &static_cast<SID*>(pSid)->SubAuthorityCount; }

DWORD* GetSidSubAuthority(PSID pSid, DWORD n) {
  return reinterpret_cast<DWORD*>(static_cast<BYTE*>(pSid) + 8 + 4 * n);
}

DWORD WTSGetActiveConsoleSessionId() { return sim::Console().session; }

BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  if (!phToken) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sim::CurrentToken().user != sim::kLocalSystemSid) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  if (auto code = sim::Injected("WTSQueryUserToken", SessionId)) {
    SetLastError(*code);
    return FALSE;
  }
  sim::ConsoleState c = sim::Console();
  if (c.session == 0xFFFFFFFFu || SessionId != c.session || c.user.empty()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  sim::TokenState t;
  t.user = c.user;
  t.integrity = SECURITY_MANDATORY_MEDIUM_RID;
  t.elevated = false;
  t.session = c.session;
  *phToken = sim::InsertHandle(std::make_shared<TokenObject>(t, TOKEN_ALL_ACCESS, true));
  return TRUE;
}

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (!pSessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwProcessId == GetCurrentProcessId()) {
    *pSessionId = sim::CurrentToken().session;
    return TRUE;
  }
  auto st = KnownState(dwProcessId);
  if (!st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = IsScriptedPid(dwProcessId) ? sim::DefaultToken().session : sim::ProcessToken(dwProcessId).session;
  return TRUE;
}

namespace sim {

bool CurrentTokenIsElevatedOrSystem() {
  TokenState t = CurrentToken();
  return t.elevated || t.user == kLocalSystemSid || t.integrity >= 0x3000;
}

}  // namespace sim

}  // namespace w32
