// Windows types by their width, for Linux x86-64 (LP64).
// Never `long` or `wchar_t`: Windows x64 is LLP64 and its wide text is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define W32_EXPORT extern "C" __attribute__((visibility("default")))

namespace w32 {

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using SIZE_T = std::size_t;
using INT_PTR = std::intptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using FLOAT = float;

using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using LSTATUS = LONG;
using CONFIGRET = DWORD;
using PDH_STATUS = LONG;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;

using BSTR = char16_t*;

// Typed handles: distinct pointer types so mixing them up does not compile.
using HANDLE = void*;
#define W32_DECLARE_HANDLE(name) \
  struct name##__;               \
  using name = name##__*
W32_DECLARE_HANDLE(HWND);
W32_DECLARE_HANDLE(HMONITOR);
W32_DECLARE_HANDLE(HDC);
W32_DECLARE_HANDLE(HGDIOBJ);
W32_DECLARE_HANDLE(HBITMAP);
W32_DECLARE_HANDLE(HICON);
W32_DECLARE_HANDLE(HKEY);
W32_DECLARE_HANDLE(HMODULE);
W32_DECLARE_HANDLE(HHOOK);
W32_DECLARE_HANDLE(HWINEVENTHOOK);
W32_DECLARE_HANDLE(HDESK);
W32_DECLARE_HANDLE(HPOWERNOTIFY);
W32_DECLARE_HANDLE(HCMNOTIFICATION);
W32_DECLARE_HANDLE(SC_HANDLE);
W32_DECLARE_HANDLE(HINSTANCE);
W32_DECLARE_HANDLE(HMENU);
W32_DECLARE_HANDLE(HBRUSH);
W32_DECLARE_HANDLE(HCURSOR);
W32_DECLARE_HANDLE(HDWP);
W32_DECLARE_HANDLE(HRGN);
using HDEVINFO = void*;
using PDH_HQUERY = void*;
using PDH_HCOUNTER = void*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));
inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_BOTTOM = reinterpret_cast<HWND>(static_cast<intptr_t>(1));
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<intptr_t>(0xFFFF));
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

namespace detail {
constexpr unsigned hexval(char c) {
  return (c >= '0' && c <= '9')   ? unsigned(c - '0')
         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                  : throw "bad hex digit in GUID";
}
constexpr std::uint64_t hexrun(std::string_view s, std::size_t pos, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 4) | hexval(s[pos + i]);
  return v;
}
}  // namespace detail

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional) at compile time.
constexpr GUID GuidFromString(std::string_view s) {
  if (!s.empty() && s.front() == '{') s = s.substr(1, s.size() - 2);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID text";
  GUID g{};
  g.Data1 = static_cast<DWORD>(detail::hexrun(s, 0, 8));
  g.Data2 = static_cast<WORD>(detail::hexrun(s, 9, 4));
  g.Data3 = static_cast<WORD>(detail::hexrun(s, 14, 4));
  g.Data4[0] = static_cast<BYTE>(detail::hexrun(s, 19, 2));
  g.Data4[1] = static_cast<BYTE>(detail::hexrun(s, 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(detail::hexrun(s, 24 + 2 * i, 2));
  return g;
}

struct LUID {
  DWORD LowPart;
  LONG HighPart;
  friend constexpr bool operator==(const LUID& a, const LUID& b) {
    return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
  }
};
static_assert(sizeof(LUID) == 8);

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
  friend constexpr bool operator==(const RECT&, const RECT&) = default;
};
static_assert(sizeof(RECT) == 16);
using LPRECT = RECT*;
using LPCRECT = const RECT*;

struct POINT {
  LONG x;
  LONG y;
  friend constexpr bool operator==(const POINT&, const POINT&) = default;
};
static_assert(sizeof(POINT) == 8);

struct POINTL {
  LONG x;
  LONG y;
};

struct SIZE {
  LONG cx;
  LONG cy;
  friend constexpr bool operator==(const SIZE&, const SIZE&) = default;
};
static_assert(sizeof(SIZE) == 8);

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

struct WINDOWPLACEMENT {
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
};
static_assert(sizeof(WINDOWPLACEMENT) == 44);

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr int GET_X_LPARAM(LPARAM lp) { return static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lp)))); }
constexpr int GET_Y_LPARAM(LPARAM lp) { return static_cast<int>(static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lp)))); }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}
// Kernel-style counted string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char16_t* Buffer;
};
static_assert(sizeof(UNICODE_STRING) == 16);

constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

}  // namespace w32
