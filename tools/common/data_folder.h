// The console user's Virelith data folder, where the client and the engine keep a session's files.
#pragma once

#include <string>

#include "w32/errors.h"
#include "w32/knownfolders.h"

namespace tools {

inline std::u16string VirelithDataFolder() {
  w32::LPWSTR known = nullptr;
  std::u16string base;
  if (w32::SUCCEEDED(w32::SHGetKnownFolderPath(w32::FOLDERID_LocalAppDataLow, 0, nullptr, &known)) && known)
    base = known;
  w32::CoTaskMemFree(known);
  return base + u"\\Quorvane\\Virelith";
}

}  // namespace tools
