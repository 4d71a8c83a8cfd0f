// A fresh machine for each watchdog test: the test process runs as the service does (LocalSystem
// in session 0), the console user is logged on in session 1, the clock is manual, and programs are
// the platform's stub under their Windows names.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "testsupport/log_capture.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "testsupport/stub_machine.h"
#include "virelith/support/files.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/ctl/registry.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/sync.h"
#include "w32/token.h"

namespace vigilor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline w32::ctl::Token SystemToken() {
  w32::ctl::Token t;
  t.user = w32::sim::kLocalSystemSid;
  t.integrity = 0x4000;
  t.elevated = true;
  t.session = 0;
  return t;
}

class Machine : public testsupport::StubMachine {
 protected:
  void SetUp() override {
    w32::ctl::Clock::manual(1h);
    w32::ctl::Processes::clearJournal();
    w32::ctl::Processes::setToken(static_cast<w32::DWORD>(::getpid()), SystemToken());
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }

  // Starts `windowsPath` as a user's process (the console user by default).
  w32::DWORD StartAs(const std::u16string& windowsPath, const w32::ctl::Token& token) {
    const w32::DWORD pid = Launch(windowsPath);
    w32::ctl::Processes::setToken(pid, token);
    return pid;
  }
  w32::DWORD StartClient(const std::u16string& windowsPath) { return StartAs(windowsPath, w32::ctl::Token{}); }

  // The arguments the stub recorded for its runs under `image` (file name, any case), in start order.
  static std::vector<std::vector<std::string>> StubRuns(const std::string& image) {
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    const fs::path dir = w32::sim::Root() / "stub";
    if (!fs::exists(dir)) return {};
    for (const auto& e : fs::directory_iterator(dir)) {
      // Only the records (<pid>.json): reading a document makes its lock file, so reading the
      // lock and counter files beside them would add files to the folder while it is listed.
      const std::string stem = e.path().stem().string();
      if (e.path().extension() != ".json" || stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos)
        continue;
      nlohmann::json j;
      try {
        j = w32::sim::SharedJson(fs::relative(e.path(), w32::sim::Root())).Read();
      } catch (const std::exception&) {
        continue;
      }
      const std::string img = j.value("image", "");
      std::string lower = img;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string want = image;
      for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.size() < want.size() || lower.compare(lower.size() - want.size(), want.size(), want) != 0) continue;
      auto argv = j.value("argv", std::vector<std::string>{});
      if (!argv.empty()) argv.erase(argv.begin());
      runs.emplace_back(e.path().filename().string(), argv);
    }
    std::vector<std::vector<std::string>> out;
    for (auto& r : runs) out.push_back(r.second);
    return out;
  }

  // Real-time guard for output of other threads or processes.
  template <class Pred>
  static bool WaitUntil(Pred pred, std::chrono::milliseconds guard = 20s) {
    return testsupport::Eventually(pred, guard);
  }

  static void SeedInstallPath(const std::string& folder) {
    nlohmann::json j;
    j["SOFTWARE\\Quorvane\\Virelith"]["Path"]["REG_SZ"] = folder;
    w32::ctl::Registry::seed("HKLM", j.dump());
  }
};

}  // namespace vigilor::testing
