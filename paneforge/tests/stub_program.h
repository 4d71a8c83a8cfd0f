// The platform's stand-in program (w32stub) installed under a Windows path with its script, and
// the record it leaves of each run.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "w32/files.h"
#include "w32/sim/root.h"

namespace paneforge::testing {

inline std::filesystem::path StubBinary() {
  // Tests run from <build>/tests; the stub lands in <build>/bin.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "w32stub";
}

// The stub installed as `windowsPath` (for example C:\Tools\WindowRestore.exe), following `script`
// ("exitCode", "runMs", "neverExit", …). Returns the path as UTF-8.
inline std::string InstallStub(const std::u16string& windowsPath, const nlohmann::json& script) {
  const std::filesystem::path native = w32::NativePath(windowsPath);
  std::filesystem::create_directories(native.parent_path());
  std::filesystem::create_symlink(StubBinary(), native);
  std::string file = native.filename().string();
  for (auto& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  w32::sim::SharedJson("ctl/" + file + ".json").Update([&](nlohmann::json& j) { j = script; });
  return WideToUtf8(windowsPath);
}

// What the stub run as process `pid` recorded ("argv", "folder", …); null when it has not yet.
inline nlohmann::json StubRecord(unsigned pid) {
  return w32::sim::SharedJson("stub/" + std::to_string(pid) + ".json").Read();
}

}  // namespace paneforge::testing
