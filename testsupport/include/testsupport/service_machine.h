// A stand-in machine on which the watchdog service runs, every party its own process on the scaled
// clock: the test acts as an administrator, ends as the system (only the system may end the
// service), and ends every program it started or noted as it goes.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/stub_machine.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/process.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/registry.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace testsupport {

class ServiceMachine : public StubMachine {
 protected:
  static constexpr double kScale = ProgramTimeScale(10);
  // Where the machine keeps the watchdog, the client and the cleanup tool, and the display keys.
  static constexpr char16_t kService[] = u"C:\\Program Files\\Quorvane\\Vigilor\\Vigilor.exe";
  static constexpr char16_t kClient[] = u"C:\\Virelith\\Virelith.exe";
  static constexpr char16_t kTool[] = u"C:\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe";
  static constexpr char kGraphics[] = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\";

  void SetUp() override {
    w32::sim::SharedJson("config.json").Update([](nlohmann::json& j) { j["timeScale"] = kScale; });
    w32::ctl::Clock::scaled(kScale);
    w32::ctl::Token admin;
    admin.elevated = true;
    w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), admin);
  }
  void TearDown() override {
    // The service runs as LocalSystem: only the system may end it.
    w32::ctl::Token system;
    system.user = w32::sim::kLocalSystemSid;
    system.integrity = 0x4000;
    system.session = 0;
    w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), system);
    StubMachine::TearDown();
  }

  // `target` (a program of the build) at `windowsPath`.
  static void Link(const std::filesystem::path& target, const std::u16string& windowsPath) {
    const std::filesystem::path native = w32::NativePath(windowsPath);
    std::filesystem::create_directories(native.parent_path());
    std::filesystem::create_symlink(target, native);
  }

  // Runs `windowsPath` with `argument` until it ends; its exit code.
  static w32::DWORD RunToEnd(const std::u16string& windowsPath, const std::u16string& argument) {
    std::u16string line = u"\"" + windowsPath + u"\" " + argument;
    w32::STARTUPINFOW si{};
    si.cb = sizeof si;
    w32::PROCESS_INFORMATION pi{};
    EXPECT_TRUE(w32::CreateProcessW(windowsPath.c_str(), line.data(), nullptr, nullptr, w32::FALSE,
                                    w32::DETACHED_PROCESS, nullptr, nullptr, &si, &pi));
    w32::WaitForSingleObject(pi.hProcess, 300000);
    w32::DWORD code = 0;
    w32::GetExitCodeProcess(pi.hProcess, &code);
    w32::CloseHandle(pi.hProcess);
    w32::CloseHandle(pi.hThread);
    return code;
  }

  // Runs the installed watchdog with one argument; its exit code.
  static w32::DWORD RunVigilor(const std::u16string& argument) { return RunToEnd(kService, argument); }

  // Whether the machine-wide registry key exists.
  static bool KeyExists(const std::string& path) {
    w32::HKEY k = nullptr;
    const std::u16string wide(path.begin(), path.end());
    const bool ok = w32::RegOpenKeyExW(w32::HKEY_LOCAL_MACHINE, wide.c_str(), 0, w32::KEY_READ, &k) == 0;
    if (ok) w32::RegCloseKey(k);
    return ok;
  }
};

}  // namespace testsupport
