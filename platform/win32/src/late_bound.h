// Calls the SDK headers of mingw-w64 10 do not declare, or that an older Windows or Wine lacks:
// declared here from their documented signatures and looked up when first used.
#pragma once

#include "win_types.h"

namespace win {

template <class Fn>
Fn LateBound(const wchar_t* module, const char* name) {
  ::HMODULE m = ::GetModuleHandleW(module);
  if (!m) m = ::LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

// Wine exports some calls as stubs that end the process when called; those count as missing there.
inline bool UnderWine() {
  static const bool wine = LateBound<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
  return wine;
}

}  // namespace win
