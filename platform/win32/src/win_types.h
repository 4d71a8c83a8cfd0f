// The fixed type mapping between the w32 declarations and the SDK's (backend sources only).
// Included after every w32 header: the SDK's macros (ERROR_SUCCESS, TRUE, INFINITE,
// HKEY_LOCAL_MACHINE …) then exist only in the rest of a backend source, which therefore names w32
// values by their numbers' meaning through the w32 headers read before this one.
//
// - integers and enumerations of the same width pass by value (w32::DWORD is uint32_t where the
//   SDK's DWORD is unsigned long; both are 32-bit on Windows x64, which is LLP64);
// - text is UTF-16 on both sides (char16_t here, wchar_t there);
// - handles are the same pointers, except the registry's predefined roots, which w32 spells
//   zero-extended and Windows sign-extended;
// - a record passes by pointer only when declared the same record below (W32WIN_RECORD), where its
//   size, alignment and every member's offset and size are checked against the SDK's;
// - function pointers pass as they are: Windows x64 has one calling convention.
// Anything else does not compile.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

// The w32 side of every record pair in win_records.h.
#include "w32/cfgmgr_notify.h"
#include "w32/cmdline.h"
#include "w32/com.h"
#include "w32/dbghelp.h"
#include "w32/ddc.h"
#include "w32/device.h"
#include "w32/display.h"
#include "w32/dwm.h"
#include "w32/gdi.h"
#include "w32/hid.h"
#include "w32/icon.h"
#include "w32/input.h"
#include "w32/knownfolders.h"
#include "w32/module.h"
#include "w32/msgbox.h"
#include "w32/pdh.h"
#include "w32/power.h"
#include "w32/shell.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/window.h"
#include "w32/clock.h"
#include "w32/files.h"
#include "w32/pipe.h"
#include "w32/process.h"
#include "w32/registry.h"
#include "w32/security.h"
#include "w32/service.h"
#include "w32/setupapi.h"
#include "w32/token.h"
#include "w32/types.h"

#undef WINAPI
#undef CALLBACK
#undef APIENTRY
#undef IID_PPV_ARGS

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <cfgmgr32.h>
#include <dbghelp.h>
#include <dwmapi.h>
extern "C" {  // mingw-w64 10's HID headers lack their own
#include <hidsdi.h>
}
#include <highlevelmonitorconfigurationapi.h>
#include <oleauto.h>
#include <pdh.h>
#include <physicalmonitorenumerationapi.h>
#include <roapi.h>
#include <sddl.h>
#include <setupapi.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <winstring.h>
#include <winternl.h>
#include <wtsapi32.h>

namespace win {

// Specialised by W32WIN_RECORD / W32WIN_HANDLE for each pair of the same layout.
template <class W, class S>
struct SameLayout : std::false_type {};

template <class T>
inline constexpr bool kIntegerLike = std::is_integral_v<T> || std::is_enum_v<T>;

template <class A, class B>
constexpr bool SamePointee() {
  using a = std::remove_cv_t<A>;
  using b = std::remove_cv_t<B>;
  if constexpr (std::is_same_v<a, b>) {
    return true;
  } else if constexpr (kIntegerLike<a> && kIntegerLike<b>) {
    return sizeof(a) == sizeof(b);
  } else if constexpr (std::is_pointer_v<a> && std::is_pointer_v<b>) {
    return SamePointee<std::remove_pointer_t<a>, std::remove_pointer_t<b>>();
  } else if constexpr (std::is_function_v<a> && std::is_function_v<b>) {
    return true;
  } else {
    return SameLayout<a, b>::value || SameLayout<b, a>::value;
  }
}

template <class>
inline constexpr bool kNoMapping = false;

// Roots are 0x80000000…0x80000006 (HKEY_CLASSES_ROOT … HKEY_CURRENT_USER_LOCAL_SETTINGS).
inline ::HKEY ToWinKey(w32::HKEY key) {
  const auto value = reinterpret_cast<std::uintptr_t>(key);
  if (value >= 0x80000000u && value <= 0x80000006u)
    return reinterpret_cast<::HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
  return reinterpret_cast<::HKEY>(key);
}

template <class To, class From>
To Conv(const From& v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<To, ::HKEY> && std::is_same_v<From, w32::HKEY>) {
    return ToWinKey(v);
  } else if constexpr (kIntegerLike<To> && kIntegerLike<From>) {
    static_assert(sizeof(To) == sizeof(From), "integers of different widths");
    return static_cast<To>(v);
  } else if constexpr (std::is_pointer_v<To> && std::is_pointer_v<From>) {
    static_assert(SamePointee<std::remove_pointer_t<From>, std::remove_pointer_t<To>>(),
                  "no mapping between these pointer types: declare the record pair (W32WIN_RECORD)");
    return (To)(v);  // NOLINT: the pair is checked above; may drop a const the SDK does not declare
  } else if constexpr (std::is_pointer_v<To> && std::is_null_pointer_v<From>) {
    return nullptr;
  } else if constexpr (std::is_reference_v<To>) {
    static_assert(SamePointee<From, std::remove_reference_t<To>>(), "no mapping for this reference");
    return *reinterpret_cast<std::remove_reference_t<To>*>(&v);
  } else if constexpr (std::is_class_v<To> && std::is_class_v<From>) {
    static_assert(SamePointee<From, To>(), "no mapping between these records");
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
  } else {
    static_assert(kNoMapping<To>, "no mapping between these types");
  }
}

// Calls the SDK function with every argument and the result mapped.
template <class Ret, class WRet, class... WP, class... A>
Ret Forward(WRet (*fn)(WP...), A... a) {
  static_assert(sizeof...(WP) == sizeof...(A), "the w32 declaration and the SDK's differ in arity");
  if constexpr (std::is_void_v<Ret>) {
    fn(Conv<WP>(a)...);
  } else {
    return Conv<Ret>(fn(Conv<WP>(a)...));
  }
}

}  // namespace win

#define W32WIN_HANDLE_AS(name, sdk) \
  template <>                       \
  struct win::SameLayout<w32::name##__, ::sdk##__> : std::true_type {};
#define W32WIN_HANDLE(name) W32WIN_HANDLE_AS(name, name)
#define W32WIN_HANDLE_VOID(name) \
  template <>                    \
  struct win::SameLayout<w32::name##__, void> : std::true_type {};

#define W32WIN_EXPAND(x) x
#define W32WIN_MEMBER(W, S, m)                                                                     \
  static_assert(offsetof(w32::W, m) == offsetof(::S, m), #W "::" #m " is not where the SDK has it"); \
  static_assert(sizeof(w32::W::m) == sizeof(::S::m), #W "::" #m " is not the SDK's width");
#define W32WIN_M1(W, S, m) W32WIN_MEMBER(W, S, m)
#define W32WIN_M2(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M1(W, S, __VA_ARGS__))
#define W32WIN_M3(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M2(W, S, __VA_ARGS__))
#define W32WIN_M4(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M3(W, S, __VA_ARGS__))
#define W32WIN_M5(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M4(W, S, __VA_ARGS__))
#define W32WIN_M6(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M5(W, S, __VA_ARGS__))
#define W32WIN_M7(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M6(W, S, __VA_ARGS__))
#define W32WIN_M8(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M7(W, S, __VA_ARGS__))
#define W32WIN_M9(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M8(W, S, __VA_ARGS__))
#define W32WIN_M10(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M9(W, S, __VA_ARGS__))
#define W32WIN_M11(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M10(W, S, __VA_ARGS__))
#define W32WIN_M12(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M11(W, S, __VA_ARGS__))
#define W32WIN_M13(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M12(W, S, __VA_ARGS__))
#define W32WIN_M14(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M13(W, S, __VA_ARGS__))
#define W32WIN_M15(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M14(W, S, __VA_ARGS__))
#define W32WIN_M16(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M15(W, S, __VA_ARGS__))
#define W32WIN_M17(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M16(W, S, __VA_ARGS__))
#define W32WIN_M18(W, S, m, ...) W32WIN_MEMBER(W, S, m) W32WIN_EXPAND(W32WIN_M17(W, S, __VA_ARGS__))
#define W32WIN_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, N, ...) N

// W32WIN_RECORD(w32 name, SDK name, every member...): the two are one layout.
#define W32WIN_RECORD(W, S, ...)                                                                      \
  template <>                                                                                       \
  struct win::SameLayout<w32::W, ::S> : std::true_type {};                                          \
  static_assert(sizeof(w32::W) == sizeof(::S), #W " is not the SDK's size");                        \
  W32WIN_EXPAND(W32WIN_PICK(__VA_ARGS__, W32WIN_M18, W32WIN_M17, W32WIN_M16, W32WIN_M15, W32WIN_M14, \
                            W32WIN_M13, W32WIN_M12, W32WIN_M11, W32WIN_M10, W32WIN_M9, W32WIN_M8,   \
                            W32WIN_M7, W32WIN_M6, W32WIN_M5, W32WIN_M4, W32WIN_M3, W32WIN_M2,       \
                            W32WIN_M1)(W, S, __VA_ARGS__))

#include "win_records.h"
