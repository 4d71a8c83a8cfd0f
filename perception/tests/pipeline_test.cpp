#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "observability/observability_manager.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "thread_support.h"
#include "testsupport/perception_log_capture.h"
#include "utils/clock/clock_utils.h"
#include "sensors/sensor_hub.h"
#include "w32/ctl/clock.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

using namespace Ombrivance::ProcessingPipeline;
using Ombrivance::Observability::GaugeEMA;
using Ombrivance::Observability::ObservabilityManager;
using Ombrivance::Sensors::CameraFrame;
using Ombrivance::Sensors::HeadposeFrame;
using Ombrivance::Sensors::SensorHub;

namespace {

constexpr std::int64_t kMs = 1'000'000;

// The pipeline's clock (the performance counter) starts at 10 s and moves only when a test
// advances it.
const bool kManualClock = [] {
  w32::ctl::Clock::manual(std::chrono::seconds(10));
  return true;
}();

// The clock when the test began; tests stamp their frames relative to it.
std::int64_t kNow = 0;
class ClockEnvironment : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    kNow = Ombrivance::Utils::GetClockNs(Ombrivance::Utils::kClockMonotonic);
  }
};
const bool kListener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClockEnvironment);
  return true;
}();

// Runs fn on another thread and advances the clock whenever that thread sleeps on it (a
// queue that still holds an item makes Stop pause 10 ms at a time).
void DrivingTheClock(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  while (!done.load()) {
    if (!w32::ctl::Clock::waiters().empty()) {
      w32::ctl::Clock::advance(std::chrono::milliseconds(10));
    } else {
      std::this_thread::yield();
    }
  }
  worker.join();
}

HeadposeFrame Headpose(std::int64_t t) {
  HeadposeFrame f;
  f.original_timestamp_ns = t;
  f.timestamp_ns = t;
  f.pose = Ombrivance::Geometry::Pose(Eigen::Vector3f(1, 2, 3), Eigen::Matrix3f::Identity());
  return f;
}

CameraFrame Camera(std::int64_t t, bool right, std::int64_t frameId = 0) {
  CameraFrame f;
  f.original_timestamp_ns = t;
  f.timestamp_ns = t;
  f.unity_frame_id = frameId;
  f.is_right_camera = right;
  f.image = cv::Mat(4, 4, CV_8UC1, cv::Scalar(right ? 2 : 1));
  return f;
}

// Collects what a subscriber receives, and on which thread.
struct Sink {
  std::mutex m;
  std::vector<CVData> data;
  std::vector<std::string> threads;
  void operator()(const CVData& d) {
    std::lock_guard lk(m);
    data.push_back(d);
    threads.push_back(threads::CurrentThreadName());
  }
  std::size_t Count() {
    std::lock_guard lk(m);
    return data.size();
  }
};

CVPipeline::Config MakeConfig(const std::string& id, bool skip = false, std::uint32_t queueSize = 1) {
  CVPipeline::Config c;
  c.cv_pipeline_id = id;
  c.skip_frame_heuristic = skip;
  c.processing_queue_size = queueSize;
  return c;
}

std::shared_ptr<GaugeEMA<float>> Gauge(const std::string& name) {
  return std::dynamic_pointer_cast<GaugeEMA<float>>(ObservabilityManager::GetInstance().GetMetric(name));
}

TEST(FrameSynchronizer, ClosestEntryRules) {
  CameraFrameBuffer buffer(5);
  for (std::uint64_t key : {100u, 200u, 300u}) buffer.Push(key, Camera(static_cast<std::int64_t>(key), false));
  struct Case {
    std::uint64_t t;
    std::size_t index;
  } cases[] = {{50, 0}, {100, 0}, {149, 0}, {150, 1} /* halfway: the later */, {151, 1}, {250, 2}, {999, 2}};
  for (const auto& c : cases) {
    auto index = buffer.FindClosestByTimestamp(c.t);
    ASSERT_TRUE(index) << c.t;
    EXPECT_EQ(*index, c.index) << c.t;
  }
  EXPECT_TRUE(buffer.GetClosest(350, 50));
  EXPECT_FALSE(buffer.GetClosest(351, 50));
  EXPECT_FALSE(CameraFrameBuffer(5).FindClosestByTimestamp(1));
}

TEST(FrameSynchronizer, CapacityOverwritesTheOldest) {
  CameraFrameBuffer five(5);
  for (int i = 1; i <= 6; ++i) five.Push(static_cast<std::uint64_t>(i * 100), Camera(i * 100, false));
  EXPECT_EQ(five.Size(), 5u);
  EXPECT_EQ(five.GetClosest(0, 1000)->original_timestamp_ns, 200);  // 100 was overwritten
  CameraFrameBuffer none(0);
  none.Push(1, Camera(1, false));
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_FALSE(none.GetClosest(1, 1000));
}

TEST(CVPipeline, SkipHeuristic) {
  struct Case {
    std::int64_t p;
    float t;
    double u;
    bool skip;
  } cases[] = {{16, 33.0f, 0.0, false}, {17, 33.0f, 0.0, true}, {16, 33.0f, 123456.0, false},
               {17, 33.0f, 123456.0, true}, {0, 0.0f, 5000.0, false}};
  for (const auto& c : cases) EXPECT_EQ(CVPipeline::ShouldSkipFrame(c.p, c.t, c.u), c.skip) << c.p << " " << c.u;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    id_ = "t" + std::to_string(++counter);
  }
  std::string id_;
};

TEST_F(PipelineTest, StereoPairGivesOneTripleOnTheWorker) {
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  Sink sink;
  ASSERT_TRUE(pipeline.RegisterToCVData([&](const CVData& d) { sink(d); }, 1));
  ASSERT_TRUE(pipeline.IsRunning());
  const std::int64_t t = kNow - 20 * kMs;
  auto& hub = SensorHub::GetInstance();
  hub.PublishSample(Headpose(t - 5 * kMs));  // exactly the maximum difference: accepted
  hub.PublishSample(Camera(t, false, 42));
  EXPECT_EQ(sink.Count(), 0u);
  hub.PublishSample(Camera(t, true, 43));
  ASSERT_TRUE(threads::WaitUntil([&] { return sink.Count() == 1; }));
  {
    std::lock_guard lk(sink.m);
    EXPECT_EQ(sink.data[0].timestamp_ns, static_cast<std::uint64_t>(t));
    EXPECT_EQ(sink.data[0].frame_id, 42);
    EXPECT_EQ(sink.data[0].left_image.at<std::uint8_t>(0, 0), 1);
    EXPECT_EQ(sink.data[0].right_image.at<std::uint8_t>(0, 0), 2);
    EXPECT_EQ(sink.data[0].head_pose.GetTranslation(), Eigen::Vector3f(1, 2, 3));
    EXPECT_EQ(sink.threads[0], "Algo-CVPipeline-" + id_);
  }
  pipeline.UnregisterFromCVData(1);
}

TEST_F(PipelineTest, HeadposeOneNanosecondTooFarDoesNotMatch) {
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  Sink sink;
  pipeline.RegisterToCVData([&](const CVData& d) { sink(d); }, 1);
  const std::int64_t t = kNow - 20 * kMs;
  pipeline.UpdateHeadposeFrame(Headpose(t - 5 * kMs - 1));
  pipeline.UpdateCameraFrame(Camera(t, false));
  pipeline.UpdateCameraFrame(Camera(t, true));
  pipeline.UnregisterFromCVData(1);  // drains nothing: no triple was made
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(PipelineTest, LatencyGaugesUseSignedDifferences) {
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  const std::string prefix = "perception.cvpipeline_" + id_;
  auto left = Gauge(prefix + ".left_cam_latency_ms");
  auto right = Gauge(prefix + ".right_cam_latency_ms");
  auto total = Gauge(prefix + ".total_cam_latency_ms");
  auto interval = Gauge(prefix + ".time_between_frames_ms");
  ASSERT_TRUE(left && right && total && interval);

  pipeline.UpdateHeadposeFrame(Headpose(kNow - 40 * kMs));
  pipeline.UpdateCameraFrame(Camera(kNow - 40 * kMs, true));
  EXPECT_FLOAT_EQ(right->GetValue(), 40.0f);
  pipeline.UpdateCameraFrame(Camera(kNow - 40 * kMs, false));
  EXPECT_FLOAT_EQ(left->GetValue(), 40.0f);
  EXPECT_FLOAT_EQ(total->GetValue(), 40.0f);
  // The first left frame only sets the reference for the interval.
  EXPECT_FLOAT_EQ(interval->GetValue(), 0.0f);

  pipeline.UpdateCameraFrame(Camera(kNow - 7 * kMs, false));
  EXPECT_FLOAT_EQ(interval->GetValue(), 33.0f);

  // A frame stamped after our clock leaves the gauges alone instead of wrapping.
  pipeline.UpdateCameraFrame(Camera(kNow + 5 * kMs, true));
  EXPECT_FLOAT_EQ(right->GetValue(), 40.0f);
  pipeline.UpdateCameraFrame(Camera(kNow + 5 * kMs, false));
  EXPECT_LT(left->GetValue(), 100.0f);
  EXPECT_GE(left->GetValue(), 0.0f);
}

TEST_F(PipelineTest, ZeroQueueSizeRefusesEveryTriple) {
  testsupport::PerceptionLogCapture log;
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_, false, 0)));
  Sink sink;
  pipeline.RegisterToCVData([&](const CVData& d) { sink(d); }, 1);
  const std::int64_t t = kNow - 10 * kMs;
  pipeline.UpdateHeadposeFrame(Headpose(t));
  pipeline.UpdateCameraFrame(Camera(t, false));
  pipeline.UpdateCameraFrame(Camera(t, true));
  EXPECT_TRUE(log.contains("[error] Could not queue data on processing queue!"));
  pipeline.UnregisterFromCVData(1);
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(PipelineTest, SubscribersStartAndStopThePipeline) {
  testsupport::PerceptionLogCapture log;
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  EXPECT_TRUE(log.containsSubstring(id_ + " cv pipeline, using skip frame heuristic: false"));
  EXPECT_FALSE(pipeline.IsRunning());
  EXPECT_TRUE(pipeline.RegisterToCVData([](const CVData&) {}, 7));
  EXPECT_FALSE(pipeline.RegisterToCVData([](const CVData&) { ADD_FAILURE(); }, 7));
  EXPECT_TRUE(log.containsSubstring("[warning] Subscriber already registered, ignoring"));
  EXPECT_TRUE(log.containsSubstring("CV pipeline started."));
  EXPECT_FALSE(pipeline.UnregisterFromCVData(8));
  EXPECT_TRUE(log.containsSubstring("[warning] Subscriber not found, ignoring"));
  EXPECT_TRUE(pipeline.UnregisterFromCVData(7));
  EXPECT_TRUE(log.containsInOrder({"[info] Subscriber unregistered 7", "[info] All subscribers unregistered, stopping CV pipeline.",
                           "[info] Unregistering from kHeadpose.", "[info] Unregistering from kHeadsetCamera.",
                           "[info] CV pipeline stopped."}));
  EXPECT_FALSE(pipeline.IsRunning());
  EXPECT_TRUE(pipeline.RegisterToCVData([](const CVData&) {}, 9));
  EXPECT_TRUE(pipeline.IsRunning());
  EXPECT_TRUE(pipeline.Stop());
}

TEST_F(PipelineTest, UnsubscribeFromInsideTheCallback) {
  testsupport::PerceptionLogCapture log;
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  std::atomic<int> calls{0};
  std::atomic<bool> result{false};
  pipeline.RegisterToCVData(
      [&](const CVData&) {
        result = pipeline.UnregisterFromCVData(5);
        ++calls;
      },
      5);
  const std::int64_t t = kNow - 10 * kMs;
  pipeline.UpdateHeadposeFrame(Headpose(t));
  pipeline.UpdateCameraFrame(Camera(t, false));
  pipeline.UpdateCameraFrame(Camera(t, true));
  ASSERT_TRUE(threads::WaitUntil([&] { return calls.load() == 1 && log.containsSubstring("CV pipeline stopped."); }));
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(pipeline.IsRunning());
  EXPECT_FALSE(log.containsSubstring("deadlock"));
  // Registering again restarts the worker; the earlier one is joined on the way.
  Sink sink;
  pipeline.RegisterToCVData([&](const CVData& d) { sink(d); }, 6);
  pipeline.UpdateCameraFrame(Camera(t + kMs, true));
  ASSERT_TRUE(threads::WaitUntil([&] { return sink.Count() == 1; }));
  pipeline.UnregisterFromCVData(6);
}

TEST_F(PipelineTest, UnsubscribeWaitsForTheHandOffInProgress) {
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  threads::Gate entered, release;
  std::atomic<bool> finished{false};
  pipeline.RegisterToCVData([](const CVData&) {}, 1);  // keeps the pipeline running
  pipeline.RegisterToCVData(
      [&](const CVData&) {
        entered.Open();
        release.Wait();
        finished = true;
      },
      2);
  const std::int64_t t = kNow - 10 * kMs;
  pipeline.UpdateHeadposeFrame(Headpose(t));
  pipeline.UpdateCameraFrame(Camera(t, false));
  pipeline.UpdateCameraFrame(Camera(t, true));
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> finishedWhenReturned{false};
  std::thread unsubscriber([&] {
    pipeline.UnregisterFromCVData(2);
    finishedWhenReturned = finished.load();
  });
  release.Open();
  unsubscriber.join();
  EXPECT_TRUE(finishedWhenReturned.load());
  pipeline.UnregisterFromCVData(1);
}

// Every subscriber records its call and then throws: each is logged with its reason and every
// one still gets every triple, on a worker that goes on.
TEST_F(PipelineTest, ASubscriberThatThrowsDoesNotKeepTheOthersFromTheTriple) {
  testsupport::PerceptionLogCapture log;
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  std::mutex m;
  std::vector<std::uint64_t> calls;
  auto record = [&](std::uint64_t id) {
    std::lock_guard lk(m);
    calls.push_back(id);
  };
  auto count = [&] {
    std::lock_guard lk(m);
    return calls.size();
  };
  for (std::uint64_t id : {1u, 2u, 3u}) {
    pipeline.RegisterToCVData(
        [&, id](const CVData&) {
          record(id);
          throw std::runtime_error("boom " + std::to_string(id));
        },
        id);
  }
  pipeline.RegisterToCVData(
      [&](const CVData&) {
        record(4);
        throw 42;
      },
      4);
  for (int triple = 0; triple < 2; ++triple) {
    const std::int64_t t = kNow - 100 * kMs + triple * 33 * kMs;  // apart by more than the match window
    pipeline.UpdateHeadposeFrame(Headpose(t));
    pipeline.UpdateCameraFrame(Camera(t, false));
    pipeline.UpdateCameraFrame(Camera(t, true));
    ASSERT_TRUE(threads::WaitUntil([&] { return count() == 4u * (triple + 1); })) << count();
  }
  // A subscriber's failure is logged after its call is counted: wait for the lines of both triples.
  for (std::uint64_t id : {1u, 2u, 3u}) {
    const std::string line =
        "[error] Subscriber " + std::to_string(id) + " of cv pipeline " + id_ + " failed: boom " + std::to_string(id);
    EXPECT_TRUE(threads::WaitUntil([&] { return log.countSubstring(line) >= 2u; })) << line;
    EXPECT_EQ(log.countSubstring(line), 2u);
  }
  const std::string unknown = "[error] Subscriber 4 of cv pipeline " + id_ + " failed: unknown exception";
  EXPECT_TRUE(threads::WaitUntil([&] { return log.countSubstring(unknown) >= 2u; }));
  EXPECT_EQ(log.countSubstring(unknown), 2u);
  EXPECT_FALSE(log.containsSubstring("Callback of processing queue"));  // nothing reached the worker's own guard
  {
    std::lock_guard lk(m);
    std::vector<std::uint64_t> sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::uint64_t>{1, 1, 2, 2, 3, 3, 4, 4}));
  }
  for (std::uint64_t id : {1u, 2u, 3u, 4u}) pipeline.UnregisterFromCVData(id);
}

// A handle's subscription lasts while the handle holds it: a reset while frames flow returns
// once the delivery under way has finished, and no call follows.
TEST_F(PipelineTest, AHandleResetMidStreamStopsItsCalls) {
  testsupport::PerceptionLogCapture log;
  auto pipeline = std::make_shared<CVPipeline>();
  ASSERT_TRUE(pipeline->Initialize(MakeConfig(id_)));
  std::atomic<int> others{0};
  CVSubscription keepsRunning = pipeline->Subscribe([&](const CVData&) { ++others; }, 1);
  ASSERT_TRUE(keepsRunning);
  std::atomic<int> calls{0};
  std::atomic<bool> resetReturned{false};
  std::atomic<int> callsAfterReset{0};
  CVSubscription subscription = pipeline->Subscribe(
      [&](const CVData&) {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // widens the window of a late call
        if (resetReturned.load()) ++callsAfterReset;
      },
      2);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription.id(), 2u);
  // The id is taken: no second handle, and the first one keeps it.
  EXPECT_FALSE(pipeline->Subscribe([](const CVData&) { ADD_FAILURE(); }, 2));
  EXPECT_TRUE(subscription);

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::int64_t i = 0; !stop.load(); ++i) {
      const std::int64_t t = kNow - 1000 * kMs + i * kMs;
      pipeline->UpdateHeadposeFrame(Headpose(t));
      pipeline->UpdateCameraFrame(Camera(t, false));
      pipeline->UpdateCameraFrame(Camera(t, true));
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(threads::WaitUntil([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(subscription.reset());
  resetReturned = true;
  EXPECT_FALSE(subscription);
  EXPECT_FALSE(subscription.reset());  // nothing left to end
  // Frames still flow to the other subscriber, and none reaches the reset one.
  const int seen = others.load();
  EXPECT_TRUE(threads::WaitUntil([&] { return others.load() >= seen + 5; }));
  stop = true;
  feeder.join();
  EXPECT_EQ(callsAfterReset.load(), 0);
  EXPECT_EQ(log.countSubstring("[info] Subscriber unregistered 2"), 1u);

  // Destroying a handle, or assigning it another subscription, ends the one it held.
  {
    CVSubscription scoped = pipeline->Subscribe([](const CVData&) {}, 3);
    ASSERT_TRUE(scoped);
    scoped = pipeline->Subscribe([](const CVData&) {}, 4);
    EXPECT_EQ(log.countSubstring("[info] Subscriber unregistered 3"), 1u);
  }
  EXPECT_EQ(log.countSubstring("[info] Subscriber unregistered 4"), 1u);
  EXPECT_FALSE(pipeline->UnregisterFromCVData(4));
  // The last one leaving stops the pipeline, as an unsubscribe by id does (a triple still queued
  // makes the stop wait on the clock).
  DrivingTheClock([&] { keepsRunning = CVSubscription(); });
  EXPECT_FALSE(pipeline->IsRunning());
}

// Two subscribers that each end the other's handle from inside their callback: the one called
// first ends the other, which is then not called for that triple (or any later one).
TEST_F(PipelineTest, ASubscriberEndedByAnotherDuringTheHandOffIsNotCalled) {
  auto pipeline = std::make_shared<CVPipeline>();
  ASSERT_TRUE(pipeline->Initialize(MakeConfig(id_)));
  CVSubscription keepsRunning = pipeline->Subscribe([](const CVData&) {}, 1);
  std::atomic<int> calls{0};
  CVSubscription a, b;
  a = pipeline->Subscribe(
      [&](const CVData&) {
        ++calls;
        b.reset();
      },
      2);
  b = pipeline->Subscribe(
      [&](const CVData&) {
        ++calls;
        a.reset();
      },
      3);
  for (int triple = 0; triple < 2; ++triple) {
    const std::int64_t t = kNow - 100 * kMs + triple * 33 * kMs;  // apart by more than the match window
    pipeline->UpdateHeadposeFrame(Headpose(t));
    pipeline->UpdateCameraFrame(Camera(t, false));
    pipeline->UpdateCameraFrame(Camera(t, true));
    ASSERT_TRUE(threads::WaitUntil([&] { return calls.load() == triple + 1; }));
  }
  // Ending the last handle waits for a hand-off still under way.
  keepsRunning.reset();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(a.has_value(), b.has_value());
  a.reset();
  b.reset();
  EXPECT_FALSE(pipeline->IsRunning());
}

// A handle may outlive its pipeline, held by a shared pointer or not: ending it then does nothing.
TEST_F(PipelineTest, AHandleOutlivesItsPipeline) {
  CVSubscription shared, local;
  {
    auto pipeline = std::make_shared<CVPipeline>();
    ASSERT_TRUE(pipeline->Initialize(MakeConfig(id_)));
    shared = pipeline->Subscribe([](const CVData&) {}, 1);
    CVPipeline onTheStack;
    ASSERT_TRUE(onTheStack.Initialize(MakeConfig(id_ + "-local")));
    local = onTheStack.Subscribe([](const CVData&) {}, 1);
    ASSERT_TRUE(shared && local);
  }
  for (CVSubscription* s : {&shared, &local}) {
    EXPECT_TRUE(s->has_value());  // never unsubscribed
    EXPECT_FALSE(s->reset());
    EXPECT_FALSE(s->has_value());
  }
}

TEST_F(PipelineTest, ConcurrentLastUnsubscribeAndStopReleaseTheHubOnce) {
  testsupport::PerceptionLogCapture log;
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_)));
  pipeline.RegisterToCVData([](const CVData&) {}, 1);
  std::thread a([&] { pipeline.UnregisterFromCVData(1); });
  std::thread b([&] { pipeline.Stop(); });
  a.join();
  b.join();
  EXPECT_EQ(log.countSubstring("Unregistering from kHeadpose."), 1u);
  EXPECT_EQ(log.countSubstring("Unregistering from kHeadsetCamera."), 1u);
  EXPECT_FALSE(pipeline.IsRunning());
}

TEST_F(PipelineTest, TwoFeedingThreads) {
  CVPipeline pipeline;
  ASSERT_TRUE(pipeline.Initialize(MakeConfig(id_, true, 2)));
  std::atomic<int> delivered{0};
  pipeline.RegisterToCVData([&](const CVData&) { ++delivered; }, 1);
  auto feed = [&](bool right) {
    for (int i = 0; i < 200; ++i) {
      const std::int64_t t = kNow - (400 - i) * kMs;
      pipeline.UpdateHeadposeFrame(Headpose(t));
      pipeline.UpdateCameraFrame(Camera(t, right, i));
    }
  };
  std::thread l(feed, false);
  std::thread r(feed, true);
  l.join();
  r.join();
  // The processing thread may not have run yet on a busy machine; unsubscribing drops what is queued.
  bool any = false;
  DrivingTheClock([&] {
    any = threads::WaitUntil([&] { return delivered.load() > 0; });
    pipeline.UnregisterFromCVData(1);
  });
  EXPECT_TRUE(any);
}

// Each hand-off takes `processingMs` of pipeline clock; left frames come every 33 ms. Returns
// the times of the triples delivered out of three; before the third the average processing
// time is reset to 0, so the third always goes through and marks the end.
std::vector<std::uint64_t> DeliveredWithProcessingTime(const std::string& id, std::int64_t processingMs) {
  CVPipeline pipeline;
  pipeline.Initialize(MakeConfig(id, true));
  std::mutex m;
  std::vector<std::uint64_t> delivered;
  pipeline.RegisterToCVData(
      [&](const CVData& d) {
        w32::ctl::Clock::advance(std::chrono::milliseconds(processingMs));
        std::lock_guard lk(m);
        delivered.push_back(d.timestamp_ns);
      },
      1);
  auto timer = std::dynamic_pointer_cast<Ombrivance::Observability::TimerEMA>(
      ObservabilityManager::GetInstance().GetMetric("perception.cvpipeline_" + id + ".processing_time_ms"));
  auto count = [&] {
    std::lock_guard lk(m);
    return delivered.size();
  };
  auto feed = [&](std::int64_t t) {
    pipeline.UpdateHeadposeFrame(Headpose(t));
    pipeline.UpdateCameraFrame(Camera(t, false));
    pipeline.UpdateCameraFrame(Camera(t, true));
  };
  const std::int64_t t1 = kNow - 100 * kMs;
  // Before any hand-off P is 0: nothing is dropped.
  feed(t1);
  EXPECT_TRUE(threads::WaitUntil([&] { return count() == 1 && timer->GetValue() == processingMs * kMs; }));
  feed(t1 + 33 * kMs);  // the interval average is now 33 ms
  if (processingMs < 17) {
    EXPECT_TRUE(threads::WaitUntil([&] { return count() == 2 && timer->GetValue() > 0; }));
  }
  timer->Reset();
  timer->Start();
  timer->Stop();  // a first sample of 0 ms
  feed(t1 + 66 * kMs);
  const std::size_t expected = processingMs < 17 ? 3 : 2;
  EXPECT_TRUE(threads::WaitUntil([&] { return count() == expected; }));
  pipeline.UnregisterFromCVData(1);
  std::lock_guard lk(m);
  return delivered;
}

TEST_F(PipelineTest, SkipHeuristicDropsWhenProcessingExceedsHalfTheInterval) {
  const auto t1 = static_cast<std::uint64_t>(kNow - 100 * kMs);
  const auto ms = static_cast<std::uint64_t>(kMs);
  // 16 > 33 - 16 is false: kept.
  EXPECT_EQ(DeliveredWithProcessingTime(id_ + "-16", 16), (std::vector<std::uint64_t>{t1, t1 + 33 * ms, t1 + 66 * ms}));
  // 17 > 33 - 17: the second triple is dropped.
  EXPECT_EQ(DeliveredWithProcessingTime(id_ + "-17", 17), (std::vector<std::uint64_t>{t1, t1 + 66 * ms}));
}

TEST(CVPipelineProvider, CreatesPipelinesFromTheConfiguration) {
  auto& provider = CVPipelineProvider::GetInstance();
  EXPECT_TRUE(provider.Initialize({}));
  EXPECT_FALSE(provider.GetCVPipeline(CVPipelineProvider::PipelineTypes::kDefaultPipeline));
  ASSERT_TRUE(provider.Initialize({{CVPipelineProvider::PipelineTypes::kDefaultPipeline, MakeConfig("provider")}}));
  auto pipeline = provider.GetCVPipeline(CVPipelineProvider::PipelineTypes::kDefaultPipeline);
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->GetConfig().cv_pipeline_id, "provider");
  pipeline.reset();
  // A second initialisation replaces the pipeline and registers the same metric names again.
  testsupport::PerceptionLogCapture log;
  ASSERT_TRUE(provider.Initialize({{CVPipelineProvider::PipelineTypes::kDefaultPipeline, MakeConfig("provider")}}));
  EXPECT_FALSE(log.containsSubstring("already registerd"));
  provider.Clear();
}

}  // namespace
