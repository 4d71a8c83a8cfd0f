// A fresh machine for each cleanup-tool test on the scaled clock (×100, so the tool's 15 s grace
// periods take 150 ms): the console user's data folder exists, the processes the tool stops are the
// platform's stub under their Windows names, and the tool itself can run as its own process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "testsupport/stub_machine.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace zelmor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path BuildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }
inline fs::path ToolBinary() { return BuildDir() / "bin" / "ZelmorWarden"; }

class Machine : public testsupport::StubMachine {
 protected:
  static constexpr double kScale = 100;

  void SetUp() override {
    w32::sim::SharedJson("config.json").Update([](nlohmann::json& j) { j["timeScale"] = kScale; });
    w32::ctl::Clock::scaled(kScale);
    w32::ctl::Processes::useReal();
    w32::ctl::Processes::clearJournal();
    spdlog::default_logger()->set_level(spdlog::level::debug);
    const std::u16string data = paneforge::GetDataFolder();
    fs::create_directories(w32::NativePath(data));
  }

  static std::u16string DataFolder() { return paneforge::GetDataFolder(); }
  static fs::path DataPath(const std::string& name) { return w32::NativePath(DataFolder()) / name; }

  // The stub installed at C:\Apps\<name>, following `script` (see platform/programs/stub).
  static std::u16string Install(const std::string& name, const nlohmann::json& script = {{"neverExit", true}}) {
    const std::u16string windowsPath = u"C:\\Apps\\" + paneforge::Utf8ToWide(name);
    StubMachine::Install(windowsPath, script);
    return windowsPath;
  }

  // Starts the stub as `name` with the extra arguments, and keeps its handle.
  w32::DWORD Start(const std::string& name, const std::u16string& args = {},
                   const nlohmann::json& script = {{"neverExit", true}}) {
    return Launch(Install(name, script), args, true);
  }

  // The exit code of a process this test started; 259 while it runs.
  w32::DWORD ExitCodeOf(w32::DWORD pid) {
    w32::DWORD code = 0;
    if (const w32::HANDLE h = ProcessHandle(pid)) w32::GetExitCodeProcess(h, &code);
    return code;
  }
  // Waits on real time: a platform-time wait on the scaled clock is a hundred times shorter.
  w32::DWORD WaitExit(w32::DWORD pid) {
    if (const w32::HANDLE h = ProcessHandle(pid)) Ended(h);
    return ExitCodeOf(pid);
  }

  // Runs the built tool with the arguments under the console user's token; its exit code.
  w32::DWORD RunTool(const std::u16string& args) {
    const std::u16string path = u"C:\\Program Files\\Quorvane\\ZelmorWarden.exe";
    const fs::path native = w32::NativePath(path);
    fs::create_directories(native.parent_path());
    if (!fs::exists(fs::symlink_status(native))) fs::create_symlink(ToolBinary(), native);
    std::u16string line = u"\"" + path + u"\"" + (args.empty() ? u"" : u" " + args);
    w32::STARTUPINFOW si{};
    si.cb = sizeof si;
    w32::PROCESS_INFORMATION pi{};
    EXPECT_TRUE(w32::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, w32::FALSE, w32::DETACHED_PROCESS,
                                    nullptr, nullptr, &si, &pi));
    toolPid_ = pi.dwProcessId;
    EXPECT_TRUE(Ended(pi.hProcess, std::chrono::seconds(240)));
    w32::DWORD code = 0;
    w32::GetExitCodeProcess(pi.hProcess, &code);
    w32::CloseHandle(pi.hThread);
    w32::CloseHandle(pi.hProcess);
    return code;
  }

  // The lines of "zelmorWarden.log" without their stamp and logger name: "[info] text".
  static std::vector<std::string> ToolLog() {
    std::ifstream in(DataPath("zelmorWarden.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("] [ZelmorLog] ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 14));
    }
    return out;
  }
  static bool ToolLogHas(const std::string& line) {
    for (const auto& l : ToolLog())
      if (l == line) return true;
    return false;
  }
  static std::size_t ToolLogCount(const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : ToolLog()) n += l.find(part) != std::string::npos;
    return n;
  }

  w32::DWORD toolPid_ = 0;
};

}  // namespace zelmor::testing
