// The shared records are checked at compile time by their headers; this pins the values the
// peers put on the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "paneforge/contracts/input.h"
#include "paneforge/contracts/virtual_display_driver.h"

namespace {

TEST(Contracts, EnableMonitorRequestBytes) {
  paneforge::vdd::EnableMonitorRequest req{};
  req.monitorCount = 1;
  req.adapterLuid = {0x1234, -2};
  req.targets[0] = {2880, 1800, 90};
  unsigned char bytes[sizeof req];
  std::memcpy(bytes, &req, sizeof req);
  auto u32 = [&](std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, bytes + off, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 1u);
  EXPECT_EQ(u32(4), 0x1234u);
  EXPECT_EQ(u32(8), 0xFFFFFFFEu);
  EXPECT_EQ(u32(12), 2880u);
  EXPECT_EQ(u32(16), 1800u);
  EXPECT_EQ(u32(20), 90u);
  EXPECT_EQ(u32(24), 0u);
}

TEST(Contracts, DeviceNamesAndMarker) {
  EXPECT_EQ(std::u16string(paneforge::vdd::kControlDeviceName), u"\\\\.\\VirelithVirtualDisplay");
  EXPECT_EQ(std::string(paneforge::vdd::kSharedTexturePrefix) + "3", "Global\\VirelithDevozeVDD3");
  EXPECT_EQ(paneforge::kInjectedInputMarker, 0x11111u);
}

}  // namespace
