// SDDL and binary descriptors, shared between the security and files areas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/security.h"

namespace w32::detail {

struct AceRecord {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::vector<BYTE> sid;
};

struct DaclRecord {
  bool null = false;  // present but null: no access control
  SECURITY_DESCRIPTOR_CONTROL control = 0;  // SE_DACL_PROTECTED / _AUTO_INHERITED / _AUTO_INHERIT_REQ
  std::vector<AceRecord> aces;
};

// "S-1-5-18" or an SDDL alias ("SY") in the binary layout; the reverse prefers the alias.
std::optional<std::vector<BYTE>> ParseSid(std::string_view text);
std::string FormatSid(const std::vector<BYTE>& sid);

// A "D:" SDDL text; nullopt when it is not one of the supported forms.
std::optional<DaclRecord> ParseDaclSddl(std::string_view sddl);
std::string DaclToSddl(const DaclRecord& d);
// nullopt for a malformed ACL.
std::optional<DaclRecord> ReadAcl(const ACL* acl, SECURITY_DESCRIPTOR_CONTROL control);
// The DACL of a self-relative descriptor: nullopt when the descriptor is malformed; an empty
// optional inside when it has no DACL.
std::optional<std::optional<DaclRecord>> ReadDescriptorDacl(const void* sd);
// The same for a self-relative or an absolute descriptor (SECURITY_DESCRIPTOR with pointers).
std::optional<std::optional<DaclRecord>> ReadAnyDescriptorDacl(const void* sd);

// Whether a token of `userSid` (elevated or LocalSystem, in the console session or not) gets every
// right of `desired` (generic rights mapped to the file rights) from the DACL; deny entries first
// in order, as Windows walks them. A null DACL grants everything.
bool DaclGrants(const DaclRecord& d, const std::string& userSid, bool elevated, bool interactive, DWORD desired);

}  // namespace w32::detail
