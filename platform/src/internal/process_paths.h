// Windows paths for the process area. Drive folders live under `<root>/fs/<drive>`; `Z:` is the native
// file system.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "w32/environment.h"
#include "w32/files.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"

namespace w32::procimpl::paths {

inline std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::u16string CurrentWindowsFolder() {
  char16_t buf[4096];
  DWORD n = w32::GetCurrentDirectoryW(4096, buf);
  if (n == 0 || n >= 4096) return u"C:\\";
  std::u16string s(buf, n);
  while (s.size() > 3 && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  if (s.size() == 3 && s.back() == u'\\') s.pop_back();
  return s;
}

inline bool IsAbsoluteWindows(std::u16string_view p) {
  return p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/');
}

// Absolute Windows form (relative names are taken from the current folder).
inline std::u16string FullWindowsPath(std::u16string_view p) {
  std::u16string s(p);
  if (s.rfind(u"\\\\?\\", 0) == 0) s = s.substr(4);
  std::replace(s.begin(), s.end(), u'/', u'\\');
  if (!IsAbsoluteWindows(s)) s = CurrentWindowsFolder() + u"\\" + s;
  return s;
}

// Native path of a Windows path (the files area's mapper).
inline std::filesystem::path ToNative(std::u16string_view winPath) { return w32::NativePath(FullWindowsPath(winPath)); }

// The Windows PATH (the environment area's view: ";"-separated Windows folders).
inline std::vector<std::u16string> WindowsSearchPath() {
  std::vector<std::u16string> out;
  std::u16string buf(32768, u'\0');
  DWORD n = w32::GetEnvironmentVariableW(u"PATH", buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return out;
  buf.resize(n);
  std::size_t pos = 0;
  while (pos <= buf.size()) {
    auto next = buf.find(u';', pos);
    out.push_back(buf.substr(pos, next == std::u16string::npos ? std::u16string::npos : next - pos));
    if (next == std::u16string::npos) break;
    pos = next + 1;
  }
  return out;
}

}  // namespace w32::procimpl::paths
