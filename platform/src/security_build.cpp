// ACLs, absolute descriptors and SIDs built in place, and the access check that pipes make
// against a DACL.
#include <cstring>

#include "internal/security_internal.h"
#include "w32/errors.h"
#include "w32/security.h"
#include "w32/sim/inject.h"

namespace w32 {

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;

// Generic rights as the file (and pipe) object maps them.
DWORD MapGeneric(DWORD mask) {
  DWORD out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) out |= FILE_GENERIC_READ;
  if (mask & kGenericWrite) out |= FILE_GENERIC_WRITE;
  if (mask & kGenericExecute) out |= FILE_GENERIC_EXECUTE;
  if (mask & kGenericAll) out |= FILE_ALL_ACCESS;
  return out;
}

// Where the ACEs of an ACL end; nullopt when the ACL is malformed.
std::optional<std::size_t> UsedBytes(const ACL* acl) {
  auto d = detail::ReadAcl(acl, 0);
  if (!d) return std::nullopt;
  std::size_t used = sizeof(ACL);
  for (const auto& ace : d->aces) used += 8 + ace.sid.size();
  return used;
}

}  // namespace

namespace detail {

std::optional<std::optional<DaclRecord>> ReadAnyDescriptorDacl(const void* sd) {
  if (!sd) return std::nullopt;
  const auto* a = static_cast<const SECURITY_DESCRIPTOR*>(sd);
  if (a->Control & SE_SELF_RELATIVE) return ReadDescriptorDacl(sd);
  if (a->Revision != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
  if (!(a->Control & SE_DACL_PRESENT)) return std::optional<DaclRecord>{};
  auto d = ReadAcl(a->Dacl, a->Control);
  if (!d) return std::nullopt;
  return std::optional<DaclRecord>(std::move(*d));
}

bool DaclGrants(const DaclRecord& d, const std::string& userSid, bool elevated, bool interactive, DWORD desired) {
  if (d.null) return true;
  const DWORD wanted = MapGeneric(desired);
  auto applies = [&](const std::vector<BYTE>& sid) {
    const std::string text = FormatSid(sid);
    auto user = ParseSid(userSid);
    if (user && *user == sid) return true;
    if (text == "WD" || text == "AU") return true;
    if (text == "BA") return elevated;
    if (text == "BU") return true;
    if (text == "IU") return interactive;
    return false;
  };
  DWORD granted = 0;
  for (const auto& ace : d.aces) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    if (!applies(ace.sid)) continue;
    const DWORD mask = MapGeneric(ace.mask);
    if (ace.type == ACCESS_DENIED_ACE_TYPE) {
      if (mask & wanted & ~granted) return false;
    } else {
      granted |= mask;
    }
    if ((wanted & ~granted) == 0) return true;
  }
  return (wanted & ~granted) == 0;
}

}  // namespace detail

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (auto code = sim::Injected("InitializeAcl", nAclLength)) return Fail(*code);
  if (!pAcl) return Fail(ERROR_INVALID_PARAMETER);
  if (dwAclRevision < 2 || dwAclRevision > 4) return Fail(ERROR_INVALID_ACL);
  if (nAclLength < sizeof(ACL) || nAclLength > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  ACL h{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
  std::memcpy(pAcl, &h, sizeof h);
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  if (auto code = sim::Injected("AddAccessAllowedAce", AccessMask)) return Fail(*code);
  if (!pAcl || !pSid || !IsValidSid(pSid)) return Fail(ERROR_INVALID_PARAMETER);
  if (pAcl->AclRevision < 2 || pAcl->AclRevision > 4 || dwAceRevision < 2 || dwAceRevision > 4)
    return Fail(ERROR_INVALID_ACL);
  auto used = UsedBytes(pAcl);
  if (!used) return Fail(ERROR_INVALID_ACL);
  const DWORD sidLength = GetLengthSid(pSid);
  const std::size_t aceSize = 8 + sidLength;
  if (*used + aceSize > pAcl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE* at = reinterpret_cast<BYTE*>(pAcl) + *used;
  ACE_HEADER h{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
  std::memcpy(at, &h, sizeof h);
  std::memcpy(at + 4, &AccessMask, 4);
  std::memcpy(at + 8, pSid, sidLength);
  ++pAcl->AceCount;
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  *sd = SECURITY_DESCRIPTOR{};
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted) {
  if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  if (sd->Control & SE_SELF_RELATIVE) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (bDaclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    sd->Dacl = pDacl;
  } else {
    sd->Control &= static_cast<SECURITY_DESCRIPTOR_CONTROL>(~SE_DACL_PRESENT);
    sd->Dacl = nullptr;
  }
  (void)bDaclDefaulted;
  return TRUE;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD* cbSid) {
  if (!cbSid) return Fail(ERROR_INVALID_PARAMETER);
  const char* text = nullptr;
  switch (WellKnownSidType) {
    case WinWorldSid: text = "S-1-1-0"; break;
    case WinInteractiveSid: text = "S-1-5-4"; break;
    case WinAuthenticatedUserSid: text = "S-1-5-11"; break;
    case WinLocalSystemSid: text = "S-1-5-18"; break;
    case WinLocalServiceSid: text = "S-1-5-19"; break;
    case WinBuiltinAdministratorsSid: text = "S-1-5-32-544"; break;
    case WinBuiltinUsersSid: text = "S-1-5-32-545"; break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  const auto sid = *detail::ParseSid(text);
  if (!pSid || *cbSid < sid.size()) {
    *cbSid = static_cast<DWORD>(sid.size());
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(pSid, sid.data(), sid.size());
  *cbSid = static_cast<DWORD>(sid.size());
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* pSid) {
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  const std::size_t size = 8 + 4 * static_cast<std::size_t>(nSubAuthorityCount);
  auto* mem = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
  if (!mem) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  mem[0] = 1;
  mem[1] = nSubAuthorityCount;
  std::memcpy(mem + 2, pIdentifierAuthority->Value, 6);
  std::memcpy(mem + 8, subs, 4 * static_cast<std::size_t>(nSubAuthorityCount));
  *pSid = mem;
  return TRUE;
}

PVOID FreeSid(PSID pSid) {
  if (pSid) LocalFree(pSid);
  return nullptr;
}

}  // namespace w32
