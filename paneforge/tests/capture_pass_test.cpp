// The copy pass, its choice of sessions, the metrics and their one-second
// windows, the registry, and the null session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "capture/capture_internal.h"
#include "capture/capture_session.h"
#include "capture/null_session.h"
#include "kernel/components.h"
#include "stub_capture_session.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/d3d11.h"

namespace pf = paneforge;
using namespace std::chrono_literals;
using w32::ctl::Clock;

namespace {

// A session whose copy answers a scripted code and may take scripted time.
class FakeSession : public testsupport::StubCaptureSession {
 public:
  FakeSession(std::int32_t windowId, std::vector<std::int32_t>* journal) : journal_(journal) { windowId_ = windowId; }
  void Finalize() override { pf::UnregisterCaptureSession(this); }
  std::string TypeName() override { return "Fake"; }
  w32::steady_clock::time_point LastCopyTime() override { return lastCopy; }
  bool IsCapturing(bool) override { return capturing || windowId_ == pf::EffectivePrioritizedWindow(); }
  bool SetTargetTexture(w32::ID3D11Texture2D*) override { return true; }
  pf::FrameCopyResult GetFrameAndCopyToTarget(bool force) override {
    journal_->push_back(windowId_);
    forced.push_back(force);
    if (cost.count()) Clock::advance(cost);
    if (answer == pf::Copied) {
      lastCopy = w32::steady_clock::now();
      CountCopy();
    }
    return answer;
  }
  nlohmann::json ToJson() override { return {{"isNull", false}}; }
  void Capture() { CountCapture(); }

  bool capturing = true;
  pf::FrameCopyResult answer = pf::Copied;
  std::chrono::nanoseconds cost{0};
  w32::steady_clock::time_point lastCopy{};
  std::vector<bool> forced;

 private:
  std::vector<std::int32_t>* journal_;
};

class CapturePass : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::manual(1h);
    pf::ResetCaptureStateForTesting();
  }
  void TearDown() override {
    pf::ResetCaptureStateForTesting();
    Clock::real();
  }
  std::shared_ptr<FakeSession> Add(std::int32_t windowId, std::chrono::nanoseconds copiedAgo = -1ns) {
    auto s = std::make_shared<FakeSession>(windowId, &journal_);
    if (copiedAgo >= 0ns) s->lastCopy = w32::steady_clock::now() - copiedAgo;
    pf::RegisterCaptureSession(s);
    return s;
  }
  std::vector<std::int32_t> journal_;
};

TEST_F(CapturePass, MetricsRecordIsThirteenInt32InOrder) {
  EXPECT_EQ(sizeof(pf::CaptureMetrics), 52u);
  EXPECT_EQ(offsetof(pf::CaptureMetrics, captureInstancesAll), 0u);
  EXPECT_EQ(offsetof(pf::CaptureMetrics, capturesInLastSecond), 12u);
  EXPECT_EQ(offsetof(pf::CaptureMetrics, copiesInFrame), 16u);
  EXPECT_EQ(offsetof(pf::CaptureMetrics, maxCopiesDurationMicro), 32u);
  EXPECT_EQ(offsetof(pf::CaptureMetrics, capturesInCurrentSecond), 36u);
  EXPECT_EQ(offsetof(pf::CaptureMetrics, maxCopiesDurationMicroCurrentSecond), 48u);
}

TEST_F(CapturePass, StalestFirstNeverCopiedFirstTiesToEarlierRegistered) {
  Add(1, 5ms);
  Add(2);  // never copied
  Add(3, 50ms);
  Add(4);  // never copied, registered after 2
  pf::ProcessCapturingInstances();
  EXPECT_THAT(journal_, ::testing::ElementsAre(2, 4, 3, 1));
}

TEST_F(CapturePass, PrioritizedServedFirstWithForceEvenWhenNotCapturing) {
  auto a = Add(1);
  auto p = Add(7, 0ns);  // copied just now: would never be picked otherwise
  p->capturing = false;
  pf::SetRequestedPrioritizedWindow(7);
  pf::ProcessCapturingInstances();
  ASSERT_THAT(journal_, ::testing::ElementsAre(7, 1));
  EXPECT_THAT(p->forced, ::testing::ElementsAre(true));
  EXPECT_THAT(a->forced, ::testing::ElementsAre(false));
  // It stays in force in later passes.
  journal_.clear();
  pf::ProcessCapturingInstances();
  EXPECT_EQ(journal_.front(), 7);
  EXPECT_EQ(pf::EffectivePrioritizedWindow(), 7);
  // A negative request clears it at the end of the next pass.
  pf::SetRequestedPrioritizedWindow(-1);
  journal_.clear();
  pf::ProcessCapturingInstances();
  EXPECT_EQ(journal_.front(), 7);  // still effective during that pass
  EXPECT_EQ(pf::EffectivePrioritizedWindow(), -1);
}

TEST_F(CapturePass, SessionCopiedUnderOneMillisecondAgoIsNotPicked) {
  Add(1, 900us);
  Add(2, 2ms);
  pf::ProcessCapturingInstances();
  EXPECT_THAT(journal_, ::testing::ElementsAre(2));
}

TEST_F(CapturePass, FirstUnforcedTooEarlyStopsThePass) {
  auto a = Add(1, 40ms);
  a->answer = pf::TooEarly;
  Add(2, 20ms);
  pf::ProcessCapturingInstances();
  EXPECT_THAT(journal_, ::testing::ElementsAre(1));
}

TEST_F(CapturePass, OtherFailureCodesDoNotStopThePass) {
  auto a = Add(1, 40ms);
  a->answer = pf::SizeMismatch;
  auto b = Add(2, 30ms);
  b->answer = pf::NoNewFrame;
  Add(3, 20ms);
  pf::ProcessCapturingInstances();
  EXPECT_THAT(journal_, ::testing::ElementsAre(1, 2, 3));
}

TEST_F(CapturePass, StopsAfterTheCopyThatReachesTheBudget) {
  for (int id = 1; id <= 4; ++id) Add(id, std::chrono::milliseconds(50 - id))->cost = 700us;
  pf::ProcessCapturingInstances();
  // 700, 1400, 2100 us: the third copy crosses 1,800 us.
  EXPECT_THAT(journal_, ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(pf::GetCaptureMetrics().copiesInFrame.load(), 0);
  EXPECT_EQ(pf::GetCaptureMetrics().maxCopiesInFrameCurrentSecond.load(), 3);
  EXPECT_EQ(pf::GetCaptureMetrics().maxCopiesDurationMicroCurrentSecond.load(), 2100);
}

TEST_F(CapturePass, LongPassLogsAboveFourMilliseconds) {
  testsupport::LogCapture logs;
  Add(1, 10ms)->cost = 4001us;
  pf::ProcessCapturingInstances();
  EXPECT_TRUE(logs.containsSubstring("[warning] ProcessCapturingInstances: processing captures took more than limit. "
                            "copy time = 4001 us. copies = 1"))
      << ::testing::PrintToString(logs.lines());
  logs.clear();
  Add(2, 10ms)->cost = 4000us;
  pf::ProcessCapturingInstances();  // session 1 was copied just now; 2 takes exactly 4,000 us
  EXPECT_FALSE(logs.containsSubstring("processing captures took more than limit"));
}

TEST_F(CapturePass, OneSecondRollOverPublishesAndZeroes) {
  auto s = Add(1, 10ms);
  s->Capture();
  s->Capture();
  pf::ProcessCapturingInstances();  // first pass: second 0
  auto& m = pf::GetCaptureMetrics();
  EXPECT_EQ(m.capturesTotal.load(), 2);
  EXPECT_EQ(m.copiesTotal.load(), 1);
  EXPECT_EQ(m.capturesInLastSecond.load(), 0);
  EXPECT_EQ(m.copiesInCurrentSecond.load(), 1);
  Clock::advance(1s);
  pf::ProcessCapturingInstances();
  EXPECT_EQ(m.capturesInLastSecond.load(), 2);
  EXPECT_EQ(m.copiesInLastSecond.load(), 2);
  EXPECT_EQ(m.maxCopiesInFrame.load(), 1);
  EXPECT_EQ(m.capturesInCurrentSecond.load(), 0);
  EXPECT_EQ(m.copiesInCurrentSecond.load(), 0);
  EXPECT_EQ(m.maxCopiesInFrameCurrentSecond.load(), 0);
  EXPECT_EQ(s->Metrics()[pf::WindowCaptureSessionBase::CapturesTotal].load(), 2);
  EXPECT_EQ(s->Metrics()[pf::WindowCaptureSessionBase::CapturesInLastSecond].load(), 2);
  EXPECT_EQ(s->Metrics()[pf::WindowCaptureSessionBase::CapturesInCurrentSecond].load(), 0);
  auto j = pf::CaptureMetricsJson();
  EXPECT_EQ(j["capturesInLastSecond"], 2);
  EXPECT_FALSE(j.contains("copiesInFrame"));
  EXPECT_EQ(j.size(), 8u);
}

TEST_F(CapturePass, RegistryCountsAndRemovesByIdentity) {
  auto a = Add(1);
  auto b = Add(2);
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesAll.load(), 2);
  EXPECT_TRUE(pf::UnregisterCaptureSession(a.get()));
  EXPECT_FALSE(pf::UnregisterCaptureSession(a.get()));
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesAll.load(), 1);
  EXPECT_EQ(pf::RegisteredCaptureSessions().front(), b);
}

TEST_F(CapturePass, ProductFactoryRunsThePassAndDumpsTheMetrics) {
  Add(1);
  auto f = pf::ProductComponents();
  ASSERT_TRUE(f.processCapturingInstances);
  f.processCapturingInstances();
  EXPECT_THAT(journal_, ::testing::ElementsAre(1));
  ASSERT_TRUE(f.captureMetricsJson);
  EXPECT_EQ(f.captureMetricsJson()["copiesTotal"], 1);
}

TEST(CaptureNullSession, EveryCallLogsAndAnswersNeutrally) {
  testsupport::LogCapture logs;
  auto s = pf::WindowCaptureSessionNull::Create(42);
  EXPECT_TRUE(s->IsNull());
  EXPECT_EQ(s->TypeName(), "Null");
  EXPECT_EQ(s->ToJson(), nlohmann::json({{"isNull", true}}));
  EXPECT_EQ(s->ToJson().dump(), "{\"isNull\":true}");
  s->Finalize();
  EXPECT_TRUE(logs.lines().empty());
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::uint8_t px[4];
  std::vector<Case> cases = {
      {"DisplayName", [&] { EXPECT_FALSE(s->DisplayName()); }},
      {"Width", [&] { EXPECT_EQ(s->Width(), 0); }},
      {"Height", [&] { EXPECT_EQ(s->Height(), 0); }},
      {"LastCopyTime", [&] { s->LastCopyTime(); }},
      {"IsBorderRequired", [&] { EXPECT_FALSE(s->IsBorderRequired()); }},
      {"IsCursorCaptured", [&] { EXPECT_FALSE(s->IsCursorCaptured()); }},
      {"IsCapturing", [&] { EXPECT_FALSE(s->IsCapturing(false)); }},
      {"GetPixel", [&] { EXPECT_EQ(s->GetPixel(0, 0), 0u); }},
      {"GetPixels", [&] { EXPECT_FALSE(s->GetPixels(px, 0, 0, 1, 1)); }},
      {"SetTargetTexture", [&] { EXPECT_FALSE(s->SetTargetTexture(nullptr)); }},
      {"SetMaxSizeLimits", [&] { s->SetMaxSizeLimits(1, 1); }},
      {"SetIsBorderRequired", [&] { s->SetIsBorderRequired(true); }},
      {"SetIsCursorCaptured", [&] { s->SetIsCursorCaptured(true); }},
      {"StartCapture", [&] { s->StartCapture(true); }},
      {"PauseCapture", [&] { s->PauseCapture(); }},
      {"ResumeCapture", [&] { s->ResumeCapture(); }},
      {"GetFrameAndCopyToTarget", [&] { EXPECT_EQ(s->GetFrameAndCopyToTarget(true), pf::Exception); }},
  };
  for (auto& c : cases) {
    logs.clear();
    c.call();
    EXPECT_THAT(logs.lines(), ::testing::ElementsAre(std::string("[] [error] WindowCaptureSessionNull::") + c.name +
                                                     " called, but the session is not initialized. Window id: 42"))
        << c.name;
  }
  EXPECT_TRUE(pf::RegisteredCaptureSessions().empty());
}

}  // namespace

// The GDI and framework sessions take the device's immediate context for a copy through one
// check, each with its own texts and result for a missing context.
TEST(CaptureCopyContext, ANullDeviceGivesNoDeviceAndARealOneItsContext) {
  struct Case {
    const char* copier;
    const char* noContext;
    pf::FrameCopyResult noContextResult;
  };
  const Case cases[] = {
      {"WindowCaptureSessionGDI::GetFrameAndCopyToTarget", "failed to get device context", pf::NoDeviceContext},
      {"WindowCaptureSessionWGC::GetFrameAndCopyToTarget", "3d context is null", pf::NoDevice},
  };
  w32::ctl::display::SeedLaptop();
  const std::shared_ptr<void> reset(nullptr, [](void*) { w32::ctl::display::Reset(); });
  w32::ComPtr<w32::ID3D11Device> device;
  ASSERT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                   w32::D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr),
            w32::S_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copier);
    testsupport::LogCapture logs;
    w32::ComPtr<w32::ID3D11DeviceContext> context;
    EXPECT_EQ(pf::capture_detail::TakeCopyContext(nullptr, c.copier, c.noContext, c.noContextResult, context),
              pf::NoDevice);
    EXPECT_EQ(context.Get(), nullptr);
    EXPECT_EQ(logs.countSubstring(std::string("[error] ") + c.copier + ": device is null"), 1u) << logs.dump();
    EXPECT_FALSE(pf::capture_detail::TakeCopyContext(device.Get(), c.copier, c.noContext, c.noContextResult, context));
    EXPECT_NE(context.Get(), nullptr);
    EXPECT_EQ(logs.lines().size(), 1u) << logs.dump();
  }
}
