#include <gtest/gtest.h>

#include "capture/capture_session.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"
#include "testsupport/log_capture.h"

namespace pf = paneforge;

namespace {

TEST(CaptureExports, MetricsAreTheProcessRecordAndNeedNoEngine) {
  pf::ResetCaptureStateForTesting();
  const PaneforgeCaptureMetrics* m = RurGetCaptureMetrics();
  ASSERT_EQ(static_cast<const void*>(m), static_cast<const void*>(&pf::GetCaptureMetrics()));
  pf::GetCaptureMetrics().copiesTotal = 5;
  pf::GetCaptureMetrics().maxCopiesDurationMicroCurrentSecond = 9;
  EXPECT_EQ(m->copiesTotal, 5);
  EXPECT_EQ(m->maxCopiesDurationMicroCurrentSecond, 9);
  pf::ResetCaptureStateForTesting();
}

TEST(CaptureExports, WithoutAnEngineTheControlsChangeNothing) {
  pf::ResetCaptureStateForTesting();
  testsupport::LogCapture logs;
  RurSetPrioritizedWindow(7);
  RurSetWindowFrameCopiedCallback([](int32_t) {});
  EXPECT_EQ(pf::RequestedPrioritizedWindow(), -1);
  EXPECT_FALSE(pf::GetClientCallbacks().frameCopied.IsSet());
  EXPECT_TRUE(logs.containsSubstring("[warning] [RurSetPrioritizedWindow] paneforgeInstance is not initialized"));
  EXPECT_TRUE(logs.containsSubstring("[warning] [RurSetWindowFrameCopiedCallback] paneforgeInstance is not initialized"));
}

}  // namespace
