// The stand-in's stub program playing PowerShell for the brightness control: placed in the sim
// root under the Windows file name, answering the two WMI commands from the modelled panel's
// brightness and journaling every line it is sent.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/ctl/display.h"

namespace powershell_stub {

inline const std::string kGet = "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightness).CurrentBrightness";
inline std::string Set(int level) {
  return "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightnessMethods).WmiSetBrightness(1, " +
         std::to_string(level) + "); echo done";
}

inline std::filesystem::path Folder(const std::filesystem::path& root) {
  return root / "fs/c/Windows/System32/WindowsPowerShell/v1.0";
}

// Places the stub as powershell.exe with `answers` taking precedence over the played WMI commands.
inline void Place(const std::filesystem::path& root, const nlohmann::json& answers = nlohmann::json::object()) {
  std::filesystem::create_directories(Folder(root));
  std::filesystem::create_symlink(
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "w32stub",
      Folder(root) / "powershell.exe");
  std::filesystem::create_directories(root / "ctl");
  nlohmann::json script{{"echoStdin", true}, {"wmiBrightness", true}, {"linesToFile", "powershell-lines.txt"},
                        {"answers", answers}};
  std::ofstream(root / "ctl/powershell.exe.json") << script.dump();
}

// Seeds the laptop panel at `level` and places the stub.
inline w32::ctl::display::Seeded Install(const std::filesystem::path& root, int level,
                                         const nlohmann::json& answers = nlohmann::json::object()) {
  auto panel = w32::ctl::display::SeedLaptop();
  w32::ctl::display::SetBrightness(panel.adapter, panel.targetId, level);
  Place(root, answers);
  return panel;
}

inline std::vector<std::string> Lines(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::ifstream in(root / "powershell-lines.txt");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The argv of every stub start, in no particular order.
inline std::vector<nlohmann::json> Starts(const std::filesystem::path& root) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(root / "stub")) return out;
  for (const auto& e : std::filesystem::directory_iterator(root / "stub")) {
    std::ifstream in(e.path());
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// The stand-in programs the screen tracker starts: still-card (the stub, echoing its input) and
// PowerShell with a fixed brightness answer.
inline void PlaceScreenTrackerPrograms(const std::filesystem::path& root) {
  const std::filesystem::path stub =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "w32stub";
  std::filesystem::create_directories(root / "fs/c/apps");
  std::filesystem::create_symlink(stub, root / "fs/c/apps/still-card.exe");
  std::filesystem::create_directories(root / "ctl");
  std::ofstream(root / "ctl/still-card.exe.json") << R"({"echoStdin": true})";
  Place(root, {{kGet, "50"}});
}

}  // namespace powershell_stub
