// Control side of the stand-in program w32stub (platform/programs/stub): installed under a Windows
// path it plays an outside program, follows the script kept for its image name and leaves a
// record of each run.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "w32/types.h"

namespace w32::ctl {

struct Stub {
  // The stub's executable, <build>/bin/w32stub, for a program that runs from <build>/<folder>
  // (tests run from <build>/tests).
  static std::filesystem::path binary();
  // The stub as `windowsPath` (C:\Tools\WindowRestore.exe), replacing any file there, following
  // `script` ("exitCode", "runMs", "neverExit", …) under its lower-cased file name.
  static void install(const std::u16string& windowsPath, const nlohmann::json& script = nlohmann::json::object());
  // What the stub run as process `pid` recorded ("argv", "folder", …); null when it has not yet.
  static nlohmann::json record(DWORD pid);
};

}  // namespace w32::ctl
