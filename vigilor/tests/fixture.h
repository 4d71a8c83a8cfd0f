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

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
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

inline fs::path BuildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }
inline fs::path StubBinary() { return BuildDir() / "bin" / "w32stub"; }

inline w32::ctl::Token SystemToken() {
  w32::ctl::Token t;
  t.user = w32::sim::kLocalSystemSid;
  t.integrity = 0x4000;
  t.elevated = true;
  t.session = 0;
  return t;
}

class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    w32::ctl::Clock::manual(1h);
    w32::ctl::Processes::clearJournal();
    w32::ctl::Processes::setToken(static_cast<w32::DWORD>(::getpid()), SystemToken());
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }

  void TearDown() override {
    for (auto pid : started_) Kill(pid);
    w32::ctl::Inject::clear();
    w32::ctl::Processes::useReal();
    w32::ctl::Clock::real();
  }

  // The stub installed at `windowsPath`, following `script` (see platform/programs/stub).
  static void Install(const std::u16string& windowsPath, const nlohmann::json& script = nlohmann::json::object()) {
    const fs::path native = w32::NativePath(windowsPath);
    fs::create_directories(native.parent_path());
    fs::remove(native);
    fs::create_symlink(StubBinary(), native);
    std::string file = native.filename().string();
    for (auto& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    w32::sim::SharedJson("ctl/" + file + ".json").Update([&](nlohmann::json& j) { j = script; });
  }

  // Starts `windowsPath` as a user's process (the console user by default) and waits until the
  // process snapshot lists it.
  w32::DWORD StartAs(const std::u16string& windowsPath, const w32::ctl::Token& token) {
    std::u16string line = u"\"" + windowsPath + u"\"";
    w32::STARTUPINFOW si{};
    si.cb = sizeof si;
    w32::PROCESS_INFORMATION pi{};
    EXPECT_TRUE(w32::CreateProcessW(windowsPath.c_str(), line.data(), nullptr, nullptr, w32::FALSE,
                                    w32::DETACHED_PROCESS, nullptr, nullptr, &si, &pi));
    w32::ctl::Processes::setToken(pi.dwProcessId, token);
    w32::CloseHandle(pi.hThread);
    w32::CloseHandle(pi.hProcess);
    started_.push_back(pi.dwProcessId);
    return pi.dwProcessId;
  }
  w32::DWORD StartClient(const std::u16string& windowsPath) { return StartAs(windowsPath, w32::ctl::Token{}); }

  static void Kill(w32::DWORD pid) {
    try {
      if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE | w32::SYNCHRONIZE, w32::FALSE, pid)) {
        w32::TerminateProcess(h, 9);
        w32::WaitForSingleObject(h, w32::INFINITE);
        w32::CloseHandle(h);
      }
    } catch (const std::exception&) {
    }
  }

  // The arguments the stub recorded for its runs under `image` (file name, any case), in start order.
  static std::vector<std::vector<std::string>> StubRuns(const std::string& image) {
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    const fs::path dir = w32::sim::Root() / "stub";
    if (!fs::exists(dir)) return {};
    for (const auto& e : fs::directory_iterator(dir)) {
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
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Until some thread waits with a deadline on the manual clock.
  static bool WaitForTimedWaiter() {
    return WaitUntil([] {
      for (const auto& w : w32::ctl::Clock::waiters())
        if (w.deadline != w32::steady_clock::time_point::max()) return true;
      return false;
    });
  }

  static void SeedInstallPath(const std::string& folder) {
    nlohmann::json j;
    j["SOFTWARE\\Quorvane\\Virelith"]["Path"]["REG_SZ"] = folder;
    w32::ctl::Registry::seed("HKLM", j.dump());
  }

  testsupport::ScopedSimRoot root_;
  std::vector<w32::DWORD> started_;
};

}  // namespace vigilor::testing
