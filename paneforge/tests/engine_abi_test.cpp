// The records that cross the C boundary keep their byte layout.
#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "paneforge/paneforge.h"

namespace {

struct FieldCase {
  const char* name;
  std::size_t offset;
  std::size_t expected;
  std::size_t width;
  std::size_t expectedWidth;
};

#define PF_FIELD(f, off, w) \
  FieldCase { #f, offsetof(PaneforgeParams, f), off, sizeof(PaneforgeParams::f), w }

TEST(EngineAbi, ParamsLayoutMatchesTheClientBlock) {
  EXPECT_EQ(sizeof(PaneforgeParams), 88u);
  const std::vector<FieldCase> cases = {
      PF_FIELD(asyncInit, 0, 1),
      PF_FIELD(deferSecondPhase, 1, 1),
      PF_FIELD(asyncEvents, 8, 8),
      PF_FIELD(installCrashHandler, 16, 1),
      PF_FIELD(isMock, 17, 1),
      PF_FIELD(plainTextLogs, 18, 1),
      PF_FIELD(initWindowManager, 19, 1),
      PF_FIELD(includeOwnProcessWindows, 20, 1),
      PF_FIELD(startWindowListThread, 21, 1),
      PF_FIELD(reserved22, 22, 1),
      PF_FIELD(verifyLayout, 23, 1),
      PF_FIELD(refreshRate, 24, 4),
      PF_FIELD(arrangementFlag, 28, 1),
      PF_FIELD(wideVirtualDisplay, 29, 1),
      PF_FIELD(initInput, 30, 1),
      PF_FIELD(mouseMoveAggregation, 32, 4),
      PF_FIELD(scrollAggregation, 36, 4),
      PF_FIELD(useInputDriver, 40, 1),
      PF_FIELD(copyFrameOnce, 41, 1),
      PF_FIELD(countFramesOnly, 42, 1),
      PF_FIELD(copyDirtyRects, 43, 1),
      PF_FIELD(keyCallback, 48, 8),
      PF_FIELD(mouseCallback, 56, 8),
      PF_FIELD(initPower, 64, 1),
      PF_FIELD(initDesktopMonitors, 65, 1),
      PF_FIELD(monitorUnityWindowClass, 66, 1),
      PF_FIELD(messageCallback, 72, 8),
      PF_FIELD(gpuDeviceId, 80, 4),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.offset, c.expected) << c.name;
    EXPECT_EQ(c.width, c.expectedWidth) << c.name;
  }
}

TEST(EngineAbi, DefaultsAreTheEnginesOwn) {
  PaneforgeParams p = PaneforgeParamsDefaults();
  EXPECT_FALSE(p.asyncInit);
  EXPECT_TRUE(p.deferSecondPhase);
  EXPECT_EQ(p.asyncEvents, nullptr);
  EXPECT_FALSE(p.installCrashHandler);
  EXPECT_FALSE(p.isMock);
  EXPECT_FALSE(p.plainTextLogs);
  EXPECT_TRUE(p.initWindowManager);
  EXPECT_FALSE(p.includeOwnProcessWindows);
  EXPECT_TRUE(p.startWindowListThread);
  EXPECT_FALSE(p.verifyLayout);
  EXPECT_EQ(p.refreshRate, -1);
  EXPECT_FALSE(p.arrangementFlag);
  EXPECT_FALSE(p.wideVirtualDisplay);
  EXPECT_TRUE(p.initInput);
  EXPECT_EQ(p.mouseMoveAggregation, 2);
  EXPECT_EQ(p.scrollAggregation, 3);
  EXPECT_FALSE(p.useInputDriver);
  EXPECT_FALSE(p.copyFrameOnce || p.countFramesOnly || p.copyDirtyRects);
  EXPECT_EQ(p.keyCallback, nullptr);
  EXPECT_EQ(p.mouseCallback, nullptr);
  EXPECT_FALSE(p.initPower);
  EXPECT_TRUE(p.initDesktopMonitors);
  EXPECT_FALSE(p.monitorUnityWindowClass);
  EXPECT_EQ(p.messageCallback, nullptr);
  EXPECT_EQ(p.gpuDeviceId, -1);
  // Padding is zero, so a block compares bytewise.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
  for (std::size_t off : {2u, 3u, 4u, 5u, 6u, 7u, 22u, 31u, 44u, 45u, 46u, 47u, 67u, 71u, 84u, 87u})
    EXPECT_EQ(bytes[off], 0) << off;
}

TEST(EngineAbi, MessageIsSixteenLittleEndianBytes) {
  EXPECT_EQ(sizeof(Message), 16u);
  Message m{27, 12, 0xA0B2C};
  unsigned char bytes[16];
  std::memcpy(bytes, &m, sizeof bytes);
  const unsigned char expected[16] = {0x1B, 0, 0, 0, 0x0C, 0, 0, 0, 0x2C, 0x0B, 0x0A, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

}  // namespace
