#include "w32/security.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "internal/security_internal.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"

namespace w32 {

namespace detail {

namespace {

struct Named {
  std::string_view name;
  DWORD value;
};

// Output prefers the first name whose value matches exactly.
constexpr Named kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"FA", FILE_ALL_ACCESS}, {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE}, {"FX", FILE_GENERIC_EXECUTE},
    {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
    {"RC", 0x00020000}, {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000},
};

constexpr Named kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},
};

struct Alias {
  std::string_view name;
  std::string_view sid;
};

constexpr Alias kSidAliases[] = {
    {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"OW", "S-1-3-4"},      {"IU", "S-1-5-4"},
    {"AU", "S-1-5-11"},     {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
    {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"UD", "S-1-5-84-0-0-0-0-0"},
    {"AC", "S-1-15-2-1"},
};

bool ParseUnsigned(std::string_view s, int base, std::uint64_t max, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return false;
  }
  out = v;
  return true;
}

// "S-1-5-32-544" in the binary layout: revision, count, 48-bit authority (big-endian), sub-authorities.
std::optional<std::vector<BYTE>> SidFromText(std::string_view text) {
  for (const auto& a : kSidAliases)
    if (text == a.name) text = a.sid;
  if (text.substr(0, 2) != "S-") return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(2);
  while (true) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  if (parts.size() < 2 || parts.size() - 2 > 15) return std::nullopt;
  std::uint64_t revision = 0, authority = 0;
  if (!ParseUnsigned(parts[0], 10, 255, revision) || revision != 1) return std::nullopt;
  bool hex = parts[1].size() > 2 && (parts[1].substr(0, 2) == "0x" || parts[1].substr(0, 2) == "0X");
  if (!ParseUnsigned(hex ? parts[1].substr(2) : parts[1], hex ? 16 : 10, 0xFFFFFFFFFFFFull, authority))
    return std::nullopt;
  std::vector<BYTE> sid(8 + 4 * (parts.size() - 2));
  sid[0] = 1;
  sid[1] = static_cast<BYTE>(parts.size() - 2);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t sub = 0;
    if (!ParseUnsigned(parts[i], 10, 0xFFFFFFFFu, sub)) return std::nullopt;
    DWORD v = static_cast<DWORD>(sub);
    std::memcpy(&sid[8 + 4 * (i - 2)], &v, 4);
  }
  return sid;
}

std::string SidToText(const std::vector<BYTE>& sid) {
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  std::string s = "S-1-" + (authority >= (1ull << 32) ? fmt::format("0x{:012X}", authority) : std::to_string(authority));
  for (BYTE i = 0; i < sid[1]; ++i) {
    DWORD v;
    std::memcpy(&v, &sid[8 + 4 * i], 4);
    s += "-" + std::to_string(v);
  }
  for (const auto& a : kSidAliases)
    if (s == a.sid) return std::string(a.name);
  return s;
}

std::optional<DWORD> RightsFromText(std::string_view text) {
  if (text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) {
    std::uint64_t v = 0;
    if (!ParseUnsigned(text.substr(2), 16, 0xFFFFFFFFu, v)) return std::nullopt;
    return static_cast<DWORD>(v);
  }
  if (text.empty() || text.size() % 2) return std::nullopt;
  DWORD mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const auto& r : kRights)
      if (text.substr(i, 2) == r.name) {
        mask |= r.value;
        known = true;
        break;
      }
    if (!known) return std::nullopt;
  }
  return mask;
}

std::string RightsToText(DWORD mask) {
  for (const auto& r : kRights)
    if (mask == r.value) return std::string(r.name);
  return fmt::format("0x{:x}", mask);
}

std::optional<AceRecord> ParseAce(std::string_view body) {
  std::vector<std::string_view> f;
  while (true) {
    auto semi = body.find(';');
    f.push_back(body.substr(0, semi));
    if (semi == std::string_view::npos) break;
    body = body.substr(semi + 1);
  }
  // type;flags;rights;object guid;inherited object guid;sid — the guids belong to object ACEs.
  if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return std::nullopt;
  AceRecord ace;
  if (f[0] == "A") ace.type = ACCESS_ALLOWED_ACE_TYPE;
  else if (f[0] == "D") ace.type = ACCESS_DENIED_ACE_TYPE;
  else return std::nullopt;
  if (f[1].size() % 2) return std::nullopt;
  for (std::size_t i = 0; i < f[1].size(); i += 2) {
    bool known = false;
    for (const auto& fl : kAceFlags)
      if (f[1].substr(i, 2) == fl.name) {
        ace.flags |= static_cast<BYTE>(fl.value);
        known = true;
      }
    if (!known) return std::nullopt;
  }
  auto mask = RightsFromText(f[2]);
  auto sid = SidFromText(f[5]);
  if (!mask || !sid) return std::nullopt;
  ace.mask = *mask;
  ace.sid = std::move(*sid);
  return ace;
}

}  // namespace

std::optional<std::vector<BYTE>> ParseSid(std::string_view text) { return SidFromText(text); }
std::string FormatSid(const std::vector<BYTE>& sid) { return SidToText(sid); }

std::optional<DaclRecord> ParseDaclSddl(std::string_view s) {
  if (s.substr(0, 2) != "D:") return std::nullopt;
  s.remove_prefix(2);
  DaclRecord d;
  if (s == "NO_ACCESS_CONTROL") {
    d.null = true;
    return d;
  }
  while (!s.empty() && s.front() != '(') {
    if (s.substr(0, 1) == "P") {
      d.control |= SE_DACL_PROTECTED;
      s.remove_prefix(1);
    } else if (s.substr(0, 2) == "AI") {
      d.control |= SE_DACL_AUTO_INHERITED;
      s.remove_prefix(2);
    } else if (s.substr(0, 2) == "AR") {
      d.control |= SE_DACL_AUTO_INHERIT_REQ;
      s.remove_prefix(2);
    } else {
      return std::nullopt;
    }
  }
  while (!s.empty()) {
    if (s.front() != '(') return std::nullopt;
    auto close = s.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto ace = ParseAce(s.substr(1, close - 1));
    if (!ace) return std::nullopt;
    d.aces.push_back(std::move(*ace));
    s.remove_prefix(close + 1);
  }
  return d;
}

std::string DaclToSddl(const DaclRecord& d) {
  if (d.null) return "D:NO_ACCESS_CONTROL";
  std::string s = "D:";
  if (d.control & SE_DACL_PROTECTED) s += "P";
  if (d.control & SE_DACL_AUTO_INHERIT_REQ) s += "AR";
  if (d.control & SE_DACL_AUTO_INHERITED) s += "AI";
  for (const auto& a : d.aces) {
    s += a.type == ACCESS_DENIED_ACE_TYPE ? "(D;" : "(A;";
    for (const auto& fl : kAceFlags)
      if (a.flags & fl.value) s += fl.name;
    s += ";" + RightsToText(a.mask) + ";;;" + SidToText(a.sid) + ")";
  }
  return s;
}

std::optional<DaclRecord> ReadAcl(const ACL* acl, SECURITY_DESCRIPTOR_CONTROL control) {
  DaclRecord d;
  d.control = control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ);
  if (!acl) {
    d.null = true;
    return d;
  }
  if (acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL)) return std::nullopt;
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  std::size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return std::nullopt;
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    if (h.AceSize < 16 || at + h.AceSize > acl->AclSize) return std::nullopt;
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return std::nullopt;
    AceRecord a;
    a.type = h.AceType;
    a.flags = h.AceFlags;
    std::memcpy(&a.mask, base + at + 4, 4);
    const BYTE* sid = base + at + 8;
    std::size_t sidLen = 8 + 4 * static_cast<std::size_t>(sid[1]);
    if (sid[0] != 1 || sid[1] > 15 || 8 + sidLen > h.AceSize) return std::nullopt;
    a.sid.assign(sid, sid + sidLen);
    d.aces.push_back(std::move(a));
    at += h.AceSize;
  }
  return d;
}

std::optional<std::optional<DaclRecord>> ReadDescriptorDacl(const void* sd) {
  if (!sd) return std::nullopt;
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  if (h.Revision != SECURITY_DESCRIPTOR_REVISION || !(h.Control & SE_SELF_RELATIVE)) return std::nullopt;
  if (!(h.Control & SE_DACL_PRESENT)) return std::optional<DaclRecord>{};
  const ACL* acl = h.Dacl ? reinterpret_cast<const ACL*>(static_cast<const BYTE*>(sd) + h.Dacl) : nullptr;
  auto d = ReadAcl(acl, h.Control);
  if (!d) return std::nullopt;
  return std::optional<DaclRecord>(std::move(*d));
}

}  // namespace detail

namespace {

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

std::vector<BYTE> BuildDescriptor(const detail::DaclRecord& d) {
  std::size_t aclSize = sizeof(ACL);
  for (const auto& a : d.aces) aclSize += 8 + a.sid.size();
  std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE) + (d.null ? 0 : aclSize));
  SECURITY_DESCRIPTOR_RELATIVE h{};
  h.Revision = SECURITY_DESCRIPTOR_REVISION;
  h.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_SELF_RELATIVE | SE_DACL_PRESENT | d.control);
  h.Dacl = d.null ? 0 : static_cast<DWORD>(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  if (d.null) return out;
  ACL acl{ACL_REVISION, 0, static_cast<WORD>(aclSize), static_cast<WORD>(d.aces.size()), 0};
  std::memcpy(out.data() + sizeof h, &acl, sizeof acl);
  std::size_t at = sizeof h + sizeof acl;
  for (const auto& a : d.aces) {
    ACE_HEADER ah{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    std::memcpy(out.data() + at, &ah, sizeof ah);
    std::memcpy(out.data() + at + 4, &a.mask, 4);
    std::memcpy(out.data() + at + 8, a.sid.data(), a.sid.size());
    at += ah.AceSize;
  }
  return out;
}

BOOL ConvertToDescriptor(std::string_view text, DWORD revision, PSECURITY_DESCRIPTOR* out, ULONG* size) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  auto d = detail::ParseDaclSddl(text);
  if (!d) return Fail(ERROR_INVALID_PARAMETER);
  auto bytes = BuildDescriptor(*d);
  void* mem = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!mem) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(mem, bytes.data(), bytes.size());
  *out = mem;
  if (size) *size = static_cast<ULONG>(bytes.size());
  return TRUE;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          ULONG* SecurityDescriptorSize) {
  if (auto code = sim::Injected("ConvertStringSecurityDescriptorToSecurityDescriptorW", StringSecurityDescriptor)) {
    if (SecurityDescriptor) *SecurityDescriptor = nullptr;
    return Fail(*code);
  }
  if (!StringSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  return ConvertToDescriptor(ToUtf8(StringSecurityDescriptor), StringSDRevision, SecurityDescriptor,
                             SecurityDescriptorSize);
}

// As on Windows, the narrow form widens its text and calls the wide one.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          ULONG* SecurityDescriptorSize) {
  if (!StringSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string wide = ToUtf16Lenient(StringSecurityDescriptor);
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), StringSDRevision, SecurityDescriptor,
                                                              SecurityDescriptorSize);
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                          DWORD RequestedStringSDRevision,
                                                          SECURITY_INFORMATION SecurityInformation,
                                                          LPWSTR* StringSecurityDescriptor,
                                                          ULONG* StringSecurityDescriptorLen) {
  if (!StringSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  *StringSecurityDescriptor = nullptr;
  if (RequestedStringSDRevision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  auto dacl = detail::ReadDescriptorDacl(SecurityDescriptor);
  if (!dacl) return Fail(ERROR_INVALID_SECURITY_DESCR);
  std::u16string text;
  if ((SecurityInformation & DACL_SECURITY_INFORMATION) && *dacl) text = ToUtf16(detail::DaclToSddl(**dacl));
  auto* mem = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
  if (!mem) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(mem, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *StringSecurityDescriptor = mem;
  if (StringSecurityDescriptorLen) *StringSecurityDescriptorLen = static_cast<ULONG>(text.size());
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  return detail::ReadDescriptorDacl(pSecurityDescriptor) ? TRUE : FALSE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL* lpbDaclPresent, PACL* pDacl,
                               BOOL* lpbDaclDefaulted) {
  if (!lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return Fail(ERROR_INVALID_PARAMETER);
  if (!detail::ReadAnyDescriptorDacl(pSecurityDescriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (!(static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Control & SE_SELF_RELATIVE)) {
    const auto* a = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *lpbDaclPresent = (a->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *lpbDaclDefaulted = FALSE;
    *pDacl = *lpbDaclPresent ? a->Dacl : nullptr;
    return TRUE;
  }
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, pSecurityDescriptor, sizeof h);
  *lpbDaclPresent = (h.Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *lpbDaclDefaulted = FALSE;
  *pDacl = (*lpbDaclPresent && h.Dacl)
               ? reinterpret_cast<PACL>(static_cast<BYTE*>(pSecurityDescriptor) + h.Dacl)
               : nullptr;
  return TRUE;
}

}  // namespace w32
