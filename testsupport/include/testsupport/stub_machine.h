// A fresh stand-in machine for a test whose outside programs are the platform's stub under their
// Windows names: a sim root of its own, and every program the test started ended and its handle
// closed when the test ends, however it ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/ctl/stub.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"

namespace testsupport {

class StubMachine : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto pid : started_) Kill(pid);
    for (auto h : handles_) w32::CloseHandle(h);
    handles_.clear();
    w32::ctl::Inject::clear();
    w32::ctl::Processes::useReal();
    w32::ctl::Clock::real();
  }

  // The stub installed at `windowsPath`, following `script` (see platform/programs/stub).
  static void Install(const std::u16string& windowsPath, const nlohmann::json& script = nlohmann::json::object()) {
    w32::ctl::Stub::install(windowsPath, script);
  }

  // Starts `windowsPath` (quoted, then `args`) as a detached process, which the test's end ends;
  // `handle` keeps its process handle for ProcessHandle.
  w32::DWORD Launch(const std::u16string& windowsPath, const std::u16string& args = {}, bool handle = false) {
    std::u16string line = u"\"" + windowsPath + u"\"" + (args.empty() ? u"" : u" " + args);
    w32::STARTUPINFOW si{};
    si.cb = sizeof si;
    w32::PROCESS_INFORMATION pi{};
    EXPECT_TRUE(w32::CreateProcessW(windowsPath.c_str(), line.data(), nullptr, nullptr, w32::FALSE,
                                    w32::DETACHED_PROCESS, nullptr, nullptr, &si, &pi));
    w32::CloseHandle(pi.hThread);
    if (handle) {
      handles_.push_back(pi.hProcess);
      handlePids_.push_back(pi.dwProcessId);
    } else {
      w32::CloseHandle(pi.hProcess);
    }
    started_.push_back(pi.dwProcessId);
    return pi.dwProcessId;
  }

  // The kept handle of a process Launch started with one; null for any other.
  w32::HANDLE ProcessHandle(w32::DWORD pid) const {
    for (std::size_t i = 0; i < handlePids_.size(); ++i)
      if (handlePids_[i] == pid) return handles_[i];
    return nullptr;
  }

  // Whether the process ends within a real-time guard: how long a program takes depends on the
  // machine and the build, not on the platform clock.
  static bool Ended(w32::HANDLE h, std::chrono::seconds guard = std::chrono::seconds(120)) {
    return Eventually([&] { return w32::WaitForSingleObject(h, 0) == w32::WAIT_OBJECT_0; }, guard);
  }

  static void Kill(w32::DWORD pid) {
    try {
      if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE | w32::SYNCHRONIZE, w32::FALSE, pid)) {
        w32::TerminateProcess(h, 9);
        Ended(h);
        w32::CloseHandle(h);
      }
    } catch (const std::exception&) {
    }
  }

  ScopedSimRoot root_;
  std::vector<w32::DWORD> started_;

 private:
  std::vector<w32::HANDLE> handles_;
  std::vector<w32::DWORD> handlePids_;
};

}  // namespace testsupport
