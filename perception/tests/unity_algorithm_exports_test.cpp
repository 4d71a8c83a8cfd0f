// What a new algorithm on the camera pipeline is made of: its subscription handle and the one
// export helper, with no catch of its own. A small frame counter shows that shape.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "testsupport/perception_log_capture.h"
#include "thread_support.h"
#include "unity/algorithm_exports.h"

using Ombrivance::ExportName;
using Ombrivance::ProcessingPipeline::CVData;
using Ombrivance::ProcessingPipeline::CVDataCallback;
using Ombrivance::ProcessingPipeline::CVPipeline;
using Ombrivance::ProcessingPipeline::CVPipelineProvider;
using Ombrivance::ProcessingPipeline::CVSubscription;
using Ombrivance::ProcessingPipeline::PipelineTypes;

namespace {

// The client's opaque handle.
struct FrameCounterHandle;

class FrameCounter {
 public:
  ~FrameCounter() { subscription.reset(); }

  // "fail" fails, "throw" throws; anything else succeeds.
  bool Initialize(const std::string& text) {
    subscribedDuringInitialize = subscription.has_value();
    if (text == "throw") throw std::runtime_error("bad document");
    return text != "fail";
  }
  void HandleCVData(const CVData&) {
    if (throwing.load()) throw std::runtime_error("bad frame");
    ++frames;
  }

  std::atomic<int> frames{0};
  std::atomic<bool> throwing{false};
  bool subscribedDuringInitialize = false;
  CVSubscription subscription;
};

using Counters = Ombrivance::Unity::AlgorithmExports<FrameCounter, FrameCounterHandle>;

CVDataCallback Frames(FrameCounter& counter) {
  return [&counter](const CVData& data) { counter.HandleCVData(data); };
}

// The exports, one helper call each.
FrameCounterHandle* create_counter() { return Counters::Create("create_counter"); }

std::int32_t initialize_counter(FrameCounterHandle* handle, const char* text) {
  return Counters::With(ExportName::Critical("initialize_counter"), handle, 1, [&](Counters::Call& call) -> std::int32_t {
    FrameCounter& counter = call.algorithm;
    const bool ok = call.OffThePipeline(counter.subscription, Frames(counter), [&] { return counter.Initialize(text); });
    return ok ? 0 : 1;
  });
}

std::int32_t start_counter(FrameCounterHandle* handle) {
  return Counters::With("start_counter", handle, 1, [&](Counters::Call& call) -> std::int32_t {
    return call.Subscribe(call.algorithm.subscription, Frames(call.algorithm)) ? 0 : 1;
  });
}

std::int32_t stop_counter(FrameCounterHandle* handle) {
  return Counters::With("stop_counter", handle, 1, [&](Counters::Call& call) -> std::int32_t {
    return call.Unsubscribe(call.algorithm.subscription) ? 0 : 1;
  });
}

std::int32_t counted_frames(FrameCounterHandle* handle) {
  return Counters::With("counted_frames", handle, -1, [](Counters::Call& call) { return call.algorithm.frames.load(); });
}

void free_counter(FrameCounterHandle* handle) {
  Counters::With("free_counter", handle, [&](Counters::Call& call) {
    call.Unsubscribe(call.algorithm.subscription);
    Counters::Destroy(handle);
  });
}

std::string Id(FrameCounterHandle* handle) { return std::to_string(Counters::SubscriberIdOf(handle)); }

class AlgorithmExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ombrivance::ProcessingPipeline::CVPipelineConfig config;
    config.cv_pipeline_id = "counters";
    config.skip_frame_heuristic = false;
    ASSERT_TRUE(CVPipelineProvider::GetInstance().Initialize({{PipelineTypes::kDefaultPipeline, config}}));
    pipeline_ = CVPipelineProvider::GetInstance().GetCVPipeline(PipelineTypes::kDefaultPipeline);
    ASSERT_TRUE(pipeline_);
  }
  void TearDown() override {
    pipeline_.reset();
    CVPipelineProvider::GetInstance().Clear();
  }

  // One matched triple, 33 ms after the previous one.
  void Feed() {
    static std::int64_t t = 1'000'000'000;
    t += 33'000'000;
    Ombrivance::Sensors::HeadposeFrame pose;
    pose.original_timestamp_ns = pose.timestamp_ns = t;
    pipeline_->UpdateHeadposeFrame(pose);
    for (bool right : {false, true}) {
      Ombrivance::Sensors::CameraFrame frame;
      frame.original_timestamp_ns = frame.timestamp_ns = t;
      frame.is_right_camera = right;
      frame.image = cv::Mat(4, 4, CV_8UC1, cv::Scalar(1));
      pipeline_->UpdateCameraFrame(frame);
    }
  }
  // Feeds until the counter has counted `n` frames more than `before`.
  bool FeedUntilCounted(FrameCounterHandle* handle, int before, int n = 1) {
    return threads::WaitUntil([&] {
      Feed();
      return counted_frames(handle) >= before + n;
    });
  }

  testsupport::PerceptionLogCapture log_;
  std::shared_ptr<CVPipeline> pipeline_;
};

TEST_F(AlgorithmExportsTest, StartedItCountsFramesAndAFrameThatThrowsIsThePipelinesToLog) {
  FrameCounterHandle* h = create_counter();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(initialize_counter(h, "ok"), 0);
  EXPECT_EQ(start_counter(h), 0);
  EXPECT_TRUE(log_.containsSubstring("[info] Subscriber registered " + Id(h)));
  EXPECT_EQ(start_counter(h), 1);  // the handle's address is taken
  EXPECT_TRUE(log_.containsSubstring("[warning] Subscriber already registered, ignoring"));
  ASSERT_TRUE(FeedUntilCounted(h, 0));

  reinterpret_cast<FrameCounter*>(h)->throwing = true;
  EXPECT_TRUE(threads::WaitUntil([&] {
    Feed();
    return log_.containsSubstring("[error] Subscriber " + Id(h) + " of cv pipeline counters failed: bad frame");
  }));
  reinterpret_cast<FrameCounter*>(h)->throwing = false;
  ASSERT_TRUE(FeedUntilCounted(h, counted_frames(h)));  // still subscribed

  EXPECT_EQ(stop_counter(h), 0);
  EXPECT_FALSE(pipeline_->IsRunning());
  EXPECT_EQ(stop_counter(h), 1);
  EXPECT_TRUE(log_.containsSubstring("[warning] Subscriber not found, ignoring"));
  free_counter(h);
}

TEST_F(AlgorithmExportsTest, ReinitialisingASubscribedAlgorithmRunsOffThePipeline) {
  struct Case {
    const char* text;
    std::int32_t result;
    const char* line;  // besides the subscription's
  } cases[] = {{"ok", 0, nullptr}, {"fail", 1, nullptr}, {"throw", 1, "[critical] Error in initialize_counter: bad document"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FrameCounterHandle* h = create_counter();
    auto* counter = reinterpret_cast<FrameCounter*>(h);
    ASSERT_EQ(start_counter(h), 0);
    log_.clear();
    EXPECT_EQ(initialize_counter(h, c.text), c.result);
    EXPECT_FALSE(counter->subscribedDuringInitialize);
    EXPECT_TRUE(counter->subscription.has_value());  // back on, however it ended
    EXPECT_TRUE(log_.containsInOrder({"[info] Subscriber unregistered " + Id(h), "[info] Subscriber registered " + Id(h)}));
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.containsSubstring(c.line));
    }
    ASSERT_TRUE(FeedUntilCounted(h, counted_frames(h)));
    free_counter(h);
  }
  // One not subscribed stays so.
  FrameCounterHandle* h = create_counter();
  log_.clear();
  EXPECT_EQ(initialize_counter(h, "ok"), 0);
  EXPECT_FALSE(reinterpret_cast<FrameCounter*>(h)->subscription.has_value());
  EXPECT_FALSE(log_.containsSubstring("Subscriber registered"));
  free_counter(h);
}

TEST_F(AlgorithmExportsTest, NullHandlesAndAMissingPipelineGiveTheNeutralValue) {
  EXPECT_EQ(initialize_counter(nullptr, "ok"), 1);
  EXPECT_TRUE(log_.containsSubstring("[critical] Null instance pointer in initialize_counter"));
  log_.clear();
  EXPECT_EQ(start_counter(nullptr), 1);
  EXPECT_EQ(stop_counter(nullptr), 1);
  EXPECT_EQ(counted_frames(nullptr), -1);
  free_counter(nullptr);
  EXPECT_FALSE(log_.containsSubstring("Null instance pointer"));  // only exports with critical failures say so

  FrameCounterHandle* h = create_counter();
  pipeline_.reset();
  CVPipelineProvider::GetInstance().Clear();
  EXPECT_EQ(start_counter(h), 1);
  EXPECT_EQ(stop_counter(h), 1);
  free_counter(h);
}

// Freed while frames flow: the free returns after the delivery under way, and none follows.
TEST_F(AlgorithmExportsTest, FreeingWhileFramesFlow) {
  for (int round = 0; round < 20; ++round) {
    FrameCounterHandle* h = create_counter();
    ASSERT_EQ(start_counter(h), 0);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop.load()) Feed();
    });
    ASSERT_TRUE(threads::WaitUntil([&] { return counted_frames(h) > 0; }));
    free_counter(h);
    stop = true;
    feeder.join();
  }
}

}  // namespace
