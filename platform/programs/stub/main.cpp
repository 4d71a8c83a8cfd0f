// A stand-in for an outside program (Wendrax.exe, WindowRestore.exe, PowerShell, ffmpeg …).
// It records its argv, folder and environment into the sim root (`stub/<pid>.json`) and follows the
// script for its image name (`ctl/<image>.json`, image in lower case):
//   {"stdout": "text written at start", "stderr": "…", "echoStdin": true,
//    "answers": {"line": "reply"}, "runMs": 250, "neverExit": false, "exitCode": 3,
//    "stdinToFile": "relative/path"}   (keeps every byte read from standard input, in the sim root)
// With "echoStdin", "linesToFile": "relative/path" appends every line read to that file of the root.
// An answer may also be {"reply": "text", "delayMs": 6000} (written after that much platform time)
// or {"never": true} (the line is read and not answered).
// With "wmiBrightness": true it plays PowerShell for the two WMI brightness commands: the get
// command answers the level of each panel with brightness (one line each, none without a panel),
// the set command keeps the level on every such panel and answers "done". "answers" come first.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "w32/clock.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "../../src/internal/display_world.h"

extern char** environ;

namespace {

constexpr const char* kGetBrightness =
    "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightness).CurrentBrightness";
constexpr const char* kSetBrightness =
    "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightnessMethods).WmiSetBrightness(1, ";
constexpr const char* kSetBrightnessEnd = "); echo done";

// What PowerShell would print for a brightness command; nothing when `line` is none of them.
std::optional<std::vector<std::string>> PlayBrightness(const std::string& line) {
  namespace sd = w32::sim::display;
  if (line == kGetBrightness) {
    std::vector<std::string> out;
    auto world = sd::Current();
    for (const auto& t : world->targets)
      if (t.wmiBrightness) out.push_back(std::to_string(t.brightness));
    return out;
  }
  const std::string prefix = kSetBrightness, suffix = kSetBrightnessEnd;
  if (line.size() > prefix.size() + suffix.size() && line.compare(0, prefix.size(), prefix) == 0 &&
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::vector<std::string>{};
    const int level = std::min(std::stoi(digits), 100);
    sd::Update([&](sd::World& w) {
      for (auto& t : w.targets)
        if (t.wmiBrightness) t.brightness = static_cast<w32::UINT32>(level);
    });
    return std::vector<std::string>{"done"};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  try {
    json self = w32::sim::SelfRecord();
    std::string image = self.value("image", std::string(argc > 0 ? argv[0] : "stub"));
    auto slash = image.find_last_of("\\/");
    std::string file = slash == std::string::npos ? image : image.substr(slash + 1);
    for (auto& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    json rec;
    rec["image"] = image;
    rec["commandLine"] = w32::sim::Narrow(w32::GetCommandLineW());
    rec["argv"] = json::array();
    for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
    char cwd[4096];
    rec["folder"] = ::getcwd(cwd, sizeof cwd) ? w32::sim::Narrow(w32::sim::WindowsPathOf(cwd)) : "";
    rec["env"] = json::object();
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) rec["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    w32::sim::SharedJson("stub/" + std::to_string(::getpid()) + ".json").Update([&](json& j) {
      for (auto& [k, v] : rec.items()) j[k] = v;
    });

    json script = w32::sim::SharedJson("ctl/" + file + ".json").Read();
    if (script.contains("stdout")) {
      std::cout << script["stdout"].get<std::string>() << std::flush;
    }
    if (script.contains("stderr")) {
      std::cerr << script["stderr"].get<std::string>() << std::flush;
    }
    if (script.contains("stdinToFile")) {
      std::ofstream kept(w32::sim::Root() / script["stdinToFile"].get<std::string>(), std::ios::binary);
      char buf[65536];
      while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) kept.write(buf, std::cin.gcount());
    }
    if (script.value("echoStdin", false)) {
      json answers = script.value("answers", json::object());
      const bool brightness = script.value("wmiBrightness", false);
      std::ofstream journal;
      if (script.contains("linesToFile"))
        journal.open(w32::sim::Root() / script["linesToFile"].get<std::string>(), std::ios::app);
      std::string line;
      while (std::getline(std::cin, line)) {
        if (journal.is_open()) journal << line << "\n" << std::flush;
        if (answers.contains(line)) {
          const json& a = answers[line];
          if (a.is_string()) {
            std::cout << a.get<std::string>() << "\n" << std::flush;
            continue;
          }
          if (a.value("never", false)) continue;
          if (a.contains("delayMs")) w32::Sleep(a["delayMs"].get<w32::DWORD>());
          std::cout << a.value("reply", std::string()) << "\n" << std::flush;
          continue;
        }
        if (brightness) {
          if (auto lines = PlayBrightness(line)) {
            for (const auto& l : *lines) std::cout << l << "\n";
            std::cout << std::flush;
            continue;
          }
        }
        std::cout << line << "\n" << std::flush;
      }
    }
    if (script.value("neverExit", false)) {
      while (true) w32::Sleep(1000);
    }
    if (script.contains("runMs")) w32::Sleep(script["runMs"].get<w32::DWORD>());
    w32::ExitProcess(script.value("exitCode", w32::DWORD{0}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "w32stub: %s\n", e.what());
    return 1;
  }
}
