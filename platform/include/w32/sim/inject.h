// Failure injection, shared by every area. A call that can fail asks, on entry:
//
//   if (auto code = sim::Injected("RegOpenKeyExW", hKey, lpSubKey)) return static_cast<LSTATUS>(*code);
//   if (auto code = sim::Injected("CreateFileW", lpFileName)) { SetLastError(*code); return INVALID_HANDLE_VALUE; }
//
// Tests arm faults through w32/ctl/inject.h by call name, with an optional matcher on the arguments
// (seen as texts: strings as UTF-8, integers in decimal, handles and pointers as 0x-hex), an
// occurrence and an outcome code, optionally after a delay on the platform clock.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "w32/types.h"

namespace w32::sim {

// Cheap check: is anything armed for this call?
bool InjectArmed(std::string_view call);
// Counts the call against the armed faults; the outcome if one fires (after its delay).
std::optional<DWORD> InjectFire(std::string_view call, const std::vector<std::string>& args);

std::string InjectUtf8(std::u16string_view s);

template <class T>
std::string InjectArgText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return v ? std::string(v) : std::string();
  } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
    return v ? InjectUtf8(std::u16string_view(v)) : std::string();
  } else if constexpr (std::is_convertible_v<const D&, std::u16string_view>) {
    return InjectUtf8(std::u16string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "1" : "0";
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else if constexpr (std::is_enum_v<D>) {
    return std::to_string(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_pointer_v<D>) {
    char buf[2 + 16 + 1];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(v));
    return buf;
  } else {
    return "?";
  }
}

template <class... A>
std::optional<DWORD> Injected(std::string_view call, const A&... args) {
  if (!InjectArmed(call)) return std::nullopt;
  return InjectFire(call, std::vector<std::string>{InjectArgText(args)...});
}

}  // namespace w32::sim
