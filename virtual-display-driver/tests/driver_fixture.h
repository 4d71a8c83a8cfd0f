// The driver under the in-process framework: a fresh sim root with a few GPUs, the device added
// and powered, and helpers for control requests and the driver log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Driver.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/driverhost.h"
#include "w32/files.h"

namespace vddtest {

namespace contract = paneforge::vdd;
using w32::ctl::DriverHost;

inline constexpr w32::LUID kArcLuid{0x5001, 0};
inline constexpr w32::LUID kOtherLuid{0x6002, 0};

// The machine folder the driver's log lives under (a fresh root may not have it yet).
inline void SeedMachineFolders() { w32::CreateDirectoryW(u"C:\\ProgramData", nullptr); }
// The log folders as the driver leaves them: it creates them once per process, while every test
// has a fresh machine.
inline void SeedLogFolders() {
  SeedMachineFolders();
  w32::CreateDirectoryW(u"C:\\ProgramData\\Quorvane", nullptr);
  w32::CreateDirectoryW(u"C:\\ProgramData\\Quorvane\\VirtualDisplay", nullptr);
}

// Log lines without their "[stamp] " prefix.
inline std::vector<std::string> LogLines() {
  std::ifstream in(w32::NativePath(u"C:\\ProgramData\\Quorvane\\VirtualDisplay\\vdlog.txt"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("] ");
    out.push_back(line.size() > 0 && line[0] == '[' && p != std::string::npos ? line.substr(p + 2) : line);
  }
  return out;
}
inline bool Logged(const std::string& text) {
  for (auto& l : LogLines())
    if (l == text) return true;
  return false;
}
inline bool LoggedPrefix(const std::string& prefix) {
  for (auto& l : LogLines())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}
inline int CountLogged(const std::string& text) {
  int n = 0;
  for (auto& l : LogLines())
    if (l == text) ++n;
  return n;
}

inline contract::EnableMonitorRequest Request(std::uint32_t count, w32::LUID luid,
                                              std::vector<contract::EnableMonitorTarget> targets) {
  contract::EnableMonitorRequest r;
  std::memset(&r, 0, sizeof r);
  r.monitorCount = count;
  r.adapterLuid = luid;
  for (std::size_t i = 0; i < targets.size() && i < 16; ++i) r.targets[i] = targets[i];
  return r;
}

inline DriverHost::Reply Enable(const contract::EnableMonitorRequest& r, std::size_t size = sizeof(contract::EnableMonitorRequest)) {
  return DriverHost::Control(contract::IOCTL_ENABLE_MONITOR, &r, size, 0);
}

inline contract::DriverStatus Status() {
  auto reply = DriverHost::Control(contract::IOCTL_GET_STATUS, nullptr, 0, sizeof(contract::DriverStatus));
  EXPECT_EQ(reply.status, 0);
  contract::DriverStatus s;
  std::memset(&s, 0, sizeof s);
  if (reply.output.size() == sizeof s) std::memcpy(&s, reply.output.data(), sizeof s);
  return s;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedLogFolders();
    w32::ctl::D3D11::SeedAdapter(kArcLuid, "GPU Arc B", 0x8086);
    w32::ctl::D3D11::SeedAdapter(kOtherLuid, "Other", 0x10DE);
    DriverHost::ClearFailures();
    DriverHost::ClearJournal();
    ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
  }
  void TearDown() override {
    DriverHost::Stop();
    DriverHost::ClearFailures();
  }
  testsupport::ScopedSimRoot root_;
};

}  // namespace vddtest
