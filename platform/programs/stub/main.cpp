// A stand-in for an outside program (Wendrax.exe, WindowRestore.exe, PowerShell, ffmpeg …).
// It records its argv, folder and environment into the sim root (`stub/<pid>.json`) and follows the
// script for its image name (`ctl/<image>.json`, image in lower case):
//   {"stdout": "text written at start", "stderr": "…", "echoStdin": true,
//    "answers": {"line": "reply"}, "runMs": 250, "neverExit": false, "exitCode": 3,
//    "stdinToFile": "relative/path"}   (keeps every byte read from standard input, in the sim root)
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "w32/clock.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"

extern char** environ;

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
      std::string line;
      while (std::getline(std::cin, line)) {
        if (answers.contains(line))
          std::cout << answers[line].get<std::string>() << "\n" << std::flush;
        else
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
