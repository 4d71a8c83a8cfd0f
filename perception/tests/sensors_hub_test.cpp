#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "quorvane/perception.h"
#include "sensors/calibrated_sensor_provider.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_hub.h"
#include "sensors/unity_sensor_provider.h"
#include "testsupport/perception_log_capture.h"

using namespace Ombrivance::Sensors;

namespace {

struct CountingProvider : SensorDataProvider<SensorType::kHeadpose, SensorType::kHeadsetIMU> {
  bool EnableSensor(SensorType) override {
    ++enables;
    return true;
  }
  void DisableSensor(SensorType) override { ++disables; }
  int enables = 0, disables = 0;
};

UnityFrameHeader Header(int64_t a, int64_t b, int64_t c, int64_t d) { return UnityFrameHeader{a, b, c, d}; }

class SensorExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(initialize_sensor_hub(), 0); }
  void TearDown() override {
    for (auto& s : subs_) SensorHub::GetInstance().UnregisterSensor(s);
    subs_.clear();
  }
  template <typename T>
  void Subscribe(std::function<void(const T&)> cb) {
    subs_.push_back(SensorHub::GetInstance().RegisterCallbackToSensor<T>(std::move(cb)));
  }
  std::vector<SensorSubscription> subs_;
};

}  // namespace

TEST_F(SensorExports, ImuFrameTakesHeaderWordsAndGyroscopeFirst) {
  std::vector<HeadsetImuFrame> got;
  Subscribe<HeadsetImuFrame>([&](const HeadsetImuFrame& f) { got.push_back(f); });
  const auto h = Header(11, 22, 33, 44);
  const float g[3] = {1, 2, 3}, a[3] = {4, 5, 6};
  ASSERT_EQ(update_headset_imu(&h, g, a), 0);
  ASSERT_EQ(got.size(), 1u);
  const auto& f = got[0];
  EXPECT_EQ(f.original_timestamp_ns, 11);
  EXPECT_EQ(f.timestamp_ns, 11);
  EXPECT_EQ(f.timestamp_us, 22);
  EXPECT_EQ(f.original_frame_id, 33);
  EXPECT_EQ(f.unity_frame_id, 44);
  EXPECT_EQ(f.location, SensorLocation::kDefault);
  EXPECT_EQ(f.gyroscope, (Vector3{1, 2, 3}));
  EXPECT_EQ(f.accelerometer, (Vector3{4, 5, 6}));
  EXPECT_EQ(f.magnetometer, (Vector3{0, 0, 0}));
}

TEST_F(SensorExports, NobodyListeningIsANoOpWithoutArgumentChecks) {
  EXPECT_EQ(update_camera_frame(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(update_headpose(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(update_headset_magnetometer(nullptr, nullptr), 0);
}

TEST_F(SensorExports, CameraFrameIsFlippedAndFramesAreNot) {
  std::vector<CameraFrame> frames;
  std::vector<HeadsetCameraRig> rigs;
  Subscribe<CameraFrame>([&](const CameraFrame& f) { frames.push_back(f); });
  Subscribe<HeadsetCameraRig>([&](const HeadsetCameraRig& r) { rigs.push_back(r); });
  const auto h = Header(1, 2, 3, 4);
  const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  UnityCameraInfo info{2, 2, 2, 7, 9};
  ASSERT_EQ(update_camera_frame(&h, &info, pixels), 0);
  ASSERT_EQ(frames.size(), 1u);
  const cv::Mat& img = frames[0].image;
  ASSERT_EQ(img.rows, 2);
  ASSERT_EQ(img.cols, 2);
  EXPECT_EQ(img.at<uint8_t>(0, 0), 3);
  EXPECT_EQ(img.at<uint8_t>(0, 1), 4);
  EXPECT_EQ(img.at<uint8_t>(1, 0), 1);
  EXPECT_EQ(img.at<uint8_t>(1, 1), 2);
  EXPECT_TRUE(frames[0].is_right_camera);
  EXPECT_EQ(frames[0].location, SensorLocation::kRight);
  EXPECT_EQ(frames[0].format, CameraImageFormat::kUnknown);
  EXPECT_EQ(frames[0].gain, 7);
  EXPECT_EQ(frames[0].exposure_time, 9);
  EXPECT_TRUE(rigs.empty());

  frames.clear();
  info.camera = 0;  // not read by the pair export
  ASSERT_EQ(update_camera_frames(&h, &info, pixels), 0);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(rigs.size(), 1u);
  EXPECT_EQ(frames[0].image.at<uint8_t>(0, 0), 1);
  EXPECT_EQ(frames[0].image.at<uint8_t>(1, 1), 4);
  EXPECT_FALSE(frames[0].is_right_camera);
  EXPECT_EQ(frames[0].location, SensorLocation::kLeft);
  EXPECT_EQ(frames[0].format, CameraImageFormat::kGrayScale);
  EXPECT_EQ(frames[1].image.at<uint8_t>(0, 0), 5);
  EXPECT_EQ(frames[1].image.at<uint8_t>(1, 1), 8);
  EXPECT_TRUE(frames[1].is_right_camera);
  EXPECT_EQ(rigs[0].location, SensorLocation::kDefault);
  EXPECT_EQ(rigs[0].left.image.data, frames[0].image.data);  // shared, not copied again
  EXPECT_EQ(rigs[0].right.image.data, frames[1].image.data);
}

TEST_F(SensorExports, CameraIndexAndEmptyFrameChecks) {
  testsupport::PerceptionLogCapture log;
  int published = 0;
  Subscribe<CameraFrame>([&](const CameraFrame&) { ++published; });
  const auto h = Header(1, 2, 3, 4);
  const uint8_t pixels[4] = {1, 2, 3, 4};
  struct Case {
    int32_t camera, width;
    int32_t result;
    const char* warning;
  } cases[] = {
      {4, 2, 0, nullptr},
      {0, 2, 1, "Invalid Camera index! kNone"},
      {3, 2, 1, "Invalid Camera index! kLeftRightCamera"},
      {9, 2, 1, "Invalid Camera index! "},
      {1, 0, 1, "Received empty camera frame!"},
  };
  for (const auto& c : cases) {
    log.clear();
    UnityCameraInfo info{c.camera, c.width, 2, 0, 0};
    EXPECT_EQ(update_camera_frame(&h, &info, pixels), c.result) << c.camera;
    if (c.warning) {
      EXPECT_EQ(log.count(std::string("[warning] ") + c.warning), 1) << c.warning;
    }
  }
  EXPECT_EQ(published, 0);
  UnityCameraInfo info{1, 2, 2, 0, 0};
  EXPECT_EQ(update_camera_frame(&h, &info, nullptr), 1);
  EXPECT_EQ(update_camera_frames(&h, &info, nullptr), 1);
}

TEST_F(SensorExports, HeadPoseArrivesInTheCameraConvention) {
  std::vector<HeadposeFrame> got;
  Subscribe<HeadposeFrame>([&](const HeadposeFrame& f) { got.push_back(f); });
  const auto h = Header(5, 6, 7, 8);
  const float position[3] = {1, 2, 3}, rotation[4] = {0, 0, 0, 1};
  ASSERT_EQ(update_headpose(&h, position, rotation), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pose.GetTranslation(), Eigen::Vector3f(1, -2, 3));
  EXPECT_TRUE(got[0].pose.GetRotation().isIdentity());
  EXPECT_EQ(got[0].unity_frame_id, 8);
}

TEST_F(SensorExports, CalibratedImuRemovesTheBiasesByPosition) {
  std::vector<HeadsetImuFrameCalibrated> got;
  Subscribe<HeadsetImuFrameCalibrated>([&](const HeadsetImuFrameCalibrated& f) { got.push_back(f); });
  const auto h = Header(100, 200, 300, 400);
  const float lv[3] = {0, 0, 0}, av[3] = {0, 0, 0}, acc[3] = {1, 2, 3}, gyro[3] = {4, 5, 6};
  ASSERT_EQ(update_headset_imu_calibration(&h, lv, av, acc, gyro), 0);
  const float g[3] = {10, 10, 10}, a[3] = {20, 20, 20};
  ASSERT_EQ(update_headset_imu(&h, g, a), 0);
  ASSERT_EQ(got.size(), 1u);  // a second initialize_sensor_hub (below) must not double this
  EXPECT_EQ(got[0].gyroscope, (Vector3{9, 8, 13}));
  EXPECT_EQ(got[0].accelerometer, (Vector3{16, 15, 26}));
  EXPECT_EQ(got[0].location, SensorLocation::kDefault);
  EXPECT_EQ(got[0].unity_frame_id, 400);

  ASSERT_EQ(initialize_sensor_hub(), 0);
  got.clear();
  ASSERT_EQ(update_headset_imu(&h, g, a), 0);
  EXPECT_EQ(got.size(), 1u);

  // Initialising the provider itself again replaces its subscriptions instead of adding a pair.
  ASSERT_TRUE(CalibratedSensorProvider::GetInstance()->Initialize(YAML::Node(YAML::NodeType::Undefined)));
  got.clear();
  ASSERT_EQ(update_headset_imu(&h, g, a), 0);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SensorExports, ThrowingSubscriberGivesOneAndOthersStillRun) {
  testsupport::PerceptionLogCapture log;
  int after = 0;
  Subscribe<HeadsetMagnetometerFrame>([](const HeadsetMagnetometerFrame&) { throw std::runtime_error("bad"); });
  Subscribe<HeadsetMagnetometerFrame>([&](const HeadsetMagnetometerFrame&) { ++after; });
  // A second failure after the first: every subscriber still runs, the first failure is the one reported.
  Subscribe<HeadsetMagnetometerFrame>([](const HeadsetMagnetometerFrame&) { throw std::runtime_error("worse"); });
  Subscribe<HeadsetMagnetometerFrame>([&](const HeadsetMagnetometerFrame&) { ++after; });
  const auto h = Header(1, 2, 3, 4);
  const float m[3] = {1, 2, 3};
  EXPECT_EQ(update_headset_magnetometer(&h, m), 1);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(log.count("[error] update_headset_magnetometer failed: bad"), 1);
  EXPECT_EQ(log.countSubstring("worse"), 0);
  // The next frame is delivered as the first was.
  EXPECT_EQ(update_headset_magnetometer(&h, m), 1);
  EXPECT_EQ(after, 4);
}

TEST_F(SensorExports, ReaderCallbacksReachTheClientWhenAProviderAppears) {
  testsupport::PerceptionLogCapture log;
  static std::vector<std::pair<int32_t, UncalibratedSampleRecord>> got;
  got.clear();
  auto cb = [](int32_t type, const void* record) {
    got.emplace_back(type, *static_cast<const UncalibratedSampleRecord*>(record));
  };
  EXPECT_EQ(register_uncalibrated_callback(3, cb), 0);
  EXPECT_EQ(register_calibrated_callback(0, cb), 0);
  EXPECT_EQ(log.countSubstring("sensor provider is not available yet."), 0);
  EXPECT_EQ(initialize_sensor_reader(), 0);

  EXPECT_EQ(register_uncalibrated_callback(0, cb), 0);
  EXPECT_EQ(log.count("[info] ===========> Sensor Reader registerting uncalibrated gyro readings"), 1);
  EXPECT_EQ(log.count("[info] kGyroscopeUncalibrated sensor provider is not available yet."), 1);
  EXPECT_TRUE(SensorHub::GetInstance().IsPending(SensorType::kGyroscopeUncalibrated));

  GyroscopeUncalibratedSample sample;
  sample.original_timestamp_ns = 77;
  sample.x = 1;
  sample.bias_z = 6;
  SensorHub::GetInstance().PublishSample(sample);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 0);
  EXPECT_EQ(got[0].second.timestamp, 77);
  EXPECT_EQ(got[0].second.x, 1);
  EXPECT_EQ(got[0].second.bias_z, 6);
}

// A hub of its own, so provider registration starts from nothing.
class HubTest : public ::testing::Test {
 protected:
  SensorHub hub;
  testsupport::PerceptionLogCapture log;
};

TEST_F(HubTest, SubscriptionBeforeItsProviderIsEnabledWhenTheProviderArrives) {
  auto sub = hub.RegisterCallbackToSensor<HeadsetImuFrame>([](const HeadsetImuFrame&) {});
  EXPECT_EQ(log.count("[info] Registering to kHeadsetIMU."), 1);
  EXPECT_EQ(log.count("[info] kHeadsetIMU sensor provider is not available yet."), 1);
  EXPECT_TRUE(hub.IsPending(SensorType::kHeadsetIMU));

  auto unity = std::make_shared<UnitySensorProvider>();
  EXPECT_TRUE(hub.RegisterSensorDataProvider(unity, false));
  EXPECT_EQ(log.count("[info] kHeadsetIMU sensor provider is now available, enabling sensor."), 1);
  EXPECT_EQ(log.count("[info] Enabling sensor: kHeadsetIMU"), 1);
  EXPECT_TRUE(unity->IsSensorEnabled(SensorType::kHeadsetIMU));
  EXPECT_FALSE(unity->IsSensorEnabled(SensorType::kHeadpose));

  log.clear();
  EXPECT_FALSE(hub.RegisterSensorDataProvider(unity, false));
  // Once per provided type, each followed by the backtrace dump that replays it.
  EXPECT_EQ(log.count("[critical] Seems that the sensor kHeadpose was already registered with a provider."), 2);
  EXPECT_EQ(log.countSubstring("was already registered with a provider."), 2 * 6);
  hub.UnregisterSensor(sub);
  EXPECT_FALSE(unity->IsSensorEnabled(SensorType::kHeadsetIMU));
}

TEST_F(HubTest, ProviderIsToldOncePerTypeAndOffWithTheLastSubscriber) {
  auto provider = std::make_shared<CountingProvider>();
  ASSERT_TRUE(hub.RegisterSensorDataProvider(provider, false));
  auto a = hub.RegisterCallbackToSensor<HeadposeFrame>([](const HeadposeFrame&) {});
  auto b = hub.RegisterCallbackToSensor<HeadposeFrame>([](const HeadposeFrame&) {});
  EXPECT_EQ(provider->enables, 1);
  log.clear();
  hub.UnregisterSensor(a);
  EXPECT_EQ(log.count("[info] Unregistering from kHeadpose."), 1);
  EXPECT_EQ(log.count("[info] Disable readings from kHeadpose."), 0);
  EXPECT_EQ(provider->disables, 0);
  hub.UnregisterSensor(b);
  EXPECT_EQ(log.count("[info] Disable readings from kHeadpose."), 1);
  EXPECT_EQ(provider->disables, 1);
  hub.UnregisterSensor(b);  // a used handle does nothing more
  EXPECT_EQ(provider->disables, 1);
}

TEST_F(HubTest, SubscriberMayUnsubscribeItselfFromItsOwnCallback) {
  SensorSubscription self;
  int calls = 0;
  self = hub.RegisterCallbackToSensor<HeadsetImuFrame>([&](const HeadsetImuFrame&) {
    ++calls;
    hub.UnregisterSensor(self);
  });
  HeadsetImuFrame frame;
  hub.PublishSample(frame);
  hub.PublishSample(frame);
  EXPECT_EQ(calls, 1);
}

// The handle may be the entry's last owner: dropping it inside the callback must leave the entry
// alive until its delivery is over.
TEST_F(HubTest, SubscriberMayDropItsLastHandleFromItsOwnCallback) {
  auto self = std::make_unique<SensorSubscription>();
  int calls = 0;
  *self = hub.RegisterCallbackToSensor<HeadsetImuFrame>([&, text = std::string(64, 'x')](const HeadsetImuFrame&) {
    ++calls;
    hub.UnregisterSensor(*self);
    self.reset();
    EXPECT_EQ(text.size(), 64u);  // the callback's own state is still there
  });
  hub.PublishSample(HeadsetImuFrame{});
  hub.PublishSample(HeadsetImuFrame{});
  EXPECT_EQ(calls, 1);
}

// A sample whose type is whatever the test says, to reach values outside the enumeration.
struct AnyTypeSample : SensorSample {
  explicit AnyTypeSample(SensorType t) : type(t) {}
  SensorType GetSensorType() const override { return type; }
  SensorType type;
};

// Few and many subscribers, for enumerated types and for values outside them: each publish reaches
// its own type's subscribers only, in subscription order, also after one from the middle left.
TEST_F(HubTest, DeliveryOrderForFewAndManySubscribersOfAnyType) {
  const SensorType types[] = {SensorType::kHeadpose, SensorType::kMaxSensorType, static_cast<SensorType>(500),
                              static_cast<SensorType>(-3)};
  for (const int subscribers : {1, 4, 5, 9}) {
    for (const SensorType type : types) {
      SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << ", " << subscribers << " subscribers");
      std::vector<int> order, elsewhere;
      std::vector<SensorSubscription> subs;
      for (int i = 0; i < subscribers; ++i) {
        subs.push_back(hub.RegisterSensor(type, [&order, i](const SensorSample&) { order.push_back(i); }));
      }
      // The same number of listeners on a neighbouring value must hear nothing of it.
      const auto other = static_cast<SensorType>(static_cast<int>(type) + 1);
      for (int i = 0; i < subscribers; ++i) {
        subs.push_back(hub.RegisterSensor(other, [&elsewhere, i](const SensorSample&) { elsewhere.push_back(i); }));
      }
      hub.PublishSample(AnyTypeSample(type));
      std::vector<int> want;
      for (int i = 0; i < subscribers; ++i) want.push_back(i);
      EXPECT_EQ(order, want);
      EXPECT_TRUE(elsewhere.empty());

      hub.UnregisterSensor(subs[subscribers / 2]);
      want.erase(want.begin() + subscribers / 2);
      order.clear();
      hub.PublishSample(AnyTypeSample(type));
      EXPECT_EQ(order, want);
      for (int i = 0; i < 2 * subscribers; ++i) {
        if (i != subscribers / 2) hub.UnregisterSensor(subs[i]);
      }
      order.clear();
      hub.PublishSample(AnyTypeSample(type));
      EXPECT_TRUE(order.empty());
    }
  }
}

TEST_F(HubTest, UnsubscribeWaitsForADeliveryOnAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, unsubscribed = false, sawUnsubscribedEarly = false;
  auto sub = hub.RegisterCallbackToSensor<HeadsetImuFrame>([&](const HeadsetImuFrame&) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // Give a wrong unsubscribe every chance to return while this delivery runs.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return unsubscribed; });
    sawUnsubscribedEarly = unsubscribed;
  });
  std::thread publisher([&] { hub.PublishSample(HeadsetImuFrame{}); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  hub.UnregisterSensor(sub);
  {
    std::lock_guard<std::mutex> lock(m);
    unsubscribed = true;
    cv.notify_all();
  }
  publisher.join();
  EXPECT_FALSE(sawUnsubscribedEarly);
}

TEST_F(HubTest, ConcurrentSubscribeAndPublish) {
  auto provider = std::make_shared<CountingProvider>();
  ASSERT_TRUE(hub.RegisterSensorDataProvider(provider, false));
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&] {
      HeadposeFrame frame;
      while (!stop.load()) hub.PublishSample(frame);
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto s = hub.RegisterCallbackToSensor<HeadposeFrame>([&](const HeadposeFrame&) { ++delivered; });
    hub.UnregisterSensor(s);
  }
  stop = true;
  for (auto& p : publishers) p.join();
  EXPECT_EQ(provider->enables, 200);
  EXPECT_EQ(provider->disables, 200);
}

// Publishers on three threads while subscriptions come and go: a subscription's callback state is
// freed right after its unsubscribe returns, so a late call reads freed memory (under ASan) and
// is counted here.
TEST_F(HubTest, ASubscriberIsNeverCalledAfterItsUnsubscribeReturns) {
  std::atomic<bool> stop{false};
  std::atomic<int> late{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&] {
      while (!stop.load()) hub.PublishSample(HeadsetImuFrame{});
    });
  }
  for (int i = 0; i < 300; ++i) {
    struct State {
      std::atomic<bool> returned{false};
      std::atomic<int> calls{0};
    };
    auto state = std::make_unique<State>();
    State* seen = state.get();
    auto sub = hub.RegisterCallbackToSensor<HeadsetImuFrame>([seen, &late](const HeadsetImuFrame&) {
      if (seen->returned.load()) ++late;
      ++seen->calls;
    });
    while (state->calls.load() == 0 && i % 2 == 0) std::this_thread::yield();
    hub.UnregisterSensor(sub);
    state->returned = true;
    state.reset();
  }
  stop = true;
  for (auto& p : publishers) p.join();
  EXPECT_EQ(late.load(), 0);
}

// A callback that publishes in turn, twenty levels deep: every level is delivered, and a level that
// unsubscribes itself on the way is not called again (nor, then, the levels it would publish to).
TEST_F(HubTest, PublishesNestedDeeplyReachEveryLevel) {
  constexpr int kLevels = 20;
  std::vector<int> calls(kLevels, 0);
  std::vector<SensorSubscription> subs(kLevels);
  for (int level = 0; level < kLevels; ++level) {
    subs[static_cast<std::size_t>(level)] =
        hub.RegisterSensor(static_cast<SensorType>(1000 + level), [&, level](const SensorSample&) {
          ++calls[static_cast<std::size_t>(level)];
          if (level == 13) hub.UnregisterSensor(subs[13]);
          if (level + 1 < kLevels) hub.PublishSample(AnyTypeSample(static_cast<SensorType>(1000 + level + 1)));
        });
  }
  hub.PublishSample(AnyTypeSample(static_cast<SensorType>(1000)));
  hub.PublishSample(AnyTypeSample(static_cast<SensorType>(1000)));
  for (int level = 0; level < kLevels; ++level) {
    EXPECT_EQ(calls[static_cast<std::size_t>(level)], level < 13 ? 2 : 1) << "level " << level;
    hub.UnregisterSensor(subs[static_cast<std::size_t>(level)]);
  }
}

// Every way a handle ends its subscription: the subscriber is not called again, the provider is
// switched off with the last one, and a second end has nothing left to remove.
TEST_F(HubTest, EveryWayAHandleEndsUnsubscribes) {
  auto provider = std::make_shared<CountingProvider>();
  ASSERT_TRUE(hub.RegisterSensorDataProvider(provider, false));
  struct Case {
    const char* how;
    std::function<void(std::unique_ptr<SensorSubscription>&, SensorHub&)> end;
  };
  const Case cases[] = {
      {"reset", [](auto& sub, SensorHub&) { EXPECT_TRUE(sub->reset()); }},
      {"destruction", [](auto& sub, SensorHub&) { sub.reset(); }},
      {"move-assigning an empty handle", [](auto& sub, SensorHub&) { *sub = SensorSubscription(); }},
      {"move-assigning another subscription's handle",
       [](auto& sub, SensorHub& h) { *sub = h.RegisterCallbackToSensor<HeadsetImuFrame>([](const HeadsetImuFrame&) {}); }},
      {"UnregisterSensor", [](auto& sub, SensorHub& h) { EXPECT_TRUE(h.UnregisterSensor(*sub)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    int calls = 0;
    auto sub = std::make_unique<SensorSubscription>(
        hub.RegisterCallbackToSensor<HeadposeFrame>([&calls](const HeadposeFrame&) { ++calls; }));
    ASSERT_TRUE(*sub);
    hub.PublishSample(HeadposeFrame{});
    EXPECT_EQ(calls, 1);
    const int disables = provider->disables;
    log.clear();
    c.end(sub, hub);
    hub.PublishSample(HeadposeFrame{});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.count("[info] Unregistering from kHeadpose."), 1) << log.dump();
    EXPECT_EQ(provider->disables, disables + 1);
    if (sub) {
      EXPECT_EQ(sub->has_value(), std::string(c.how).find("another") != std::string::npos);
      if (std::string(c.how) == "UnregisterSensor") {
        EXPECT_FALSE(sub->reset());  // already removed: nothing more
        EXPECT_EQ(log.count("[info] Unregistering from kHeadpose."), 1);
      }
      sub.reset();
    }
  }
}

// An owner that keeps its handle beside what its callback reaches through `this`, the handle last:
// freeing the owner on one thread while the callback runs on another waits for the callback to
// end (a late touch of the owner's state is a use after free under ASan).
TEST_F(HubTest, FreeingTheOwnerOfAHandleWaitsForADeliveryOnAnotherThread) {
  struct Owner {
    explicit Owner(SensorHub& hub, std::function<void()> during)
        : state(64, 'x'),
          subscription(hub.RegisterCallbackToSensor<HeadsetImuFrame>([this, during](const HeadsetImuFrame&) {
            during();
            state.append("y");  // the owner is still there
          })) {}
    std::string state;
    SensorSubscription subscription;
  };
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, freed = false, sawFreedEarly = false;
  auto owner = std::make_unique<Owner>(hub, [&] {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // Give a wrong unsubscribe every chance to return while this delivery runs.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return freed; });
    sawFreedEarly = freed;
  });
  std::thread publisher([&] { hub.PublishSample(HeadsetImuFrame{}); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  owner.reset();
  {
    std::lock_guard<std::mutex> lock(m);
    freed = true;
    cv.notify_all();
  }
  publisher.join();
  EXPECT_FALSE(sawFreedEarly);
}

// Ending the handle from inside its own callback neither waits nor deadlocks, however it ends, and
// the subscriber is not called again.
TEST_F(HubTest, AHandleEndedInsideItsOwnCallbackDoesNotWait) {
  const std::function<void(std::unique_ptr<SensorSubscription>&)> ends[] = {
      [](auto& sub) { EXPECT_TRUE(sub->reset()); },
      [](auto& sub) { sub.reset(); },
      [](auto& sub) { *sub = SensorSubscription(); },
  };
  for (const auto& end : ends) {
    auto sub = std::make_unique<SensorSubscription>();
    int calls = 0;
    *sub = hub.RegisterCallbackToSensor<HeadsetImuFrame>([&, text = std::string(64, 'x')](const HeadsetImuFrame&) {
      ++calls;
      end(sub);
      EXPECT_EQ(text.size(), 64u);  // the callback's own state is still there
    });
    std::thread publisher([&] {
      hub.PublishSample(HeadsetImuFrame{});
      hub.PublishSample(HeadsetImuFrame{});
    });
    publisher.join();
    EXPECT_EQ(calls, 1);
  }
}

// A handle may outlive the reader that made it: ending it then has nothing to remove.
TEST(SensorSubscriptionLifetime, AHandleOutlivesItsHub) {
  auto hub = std::make_unique<SensorHub>();
  SensorSubscription sub = hub->RegisterCallbackToSensor<HeadposeFrame>([](const HeadposeFrame&) {});
  SensorSubscription other = hub->RegisterCallbackToSensor<HeadposeFrame>([](const HeadposeFrame&) {});
  hub.reset();
  EXPECT_FALSE(sub.reset());
  EXPECT_FALSE(sub);
}

TEST(SensorTypeNames, NamesAndEmptyTextOutsideTheEnumeration) {
  EXPECT_EQ(SensorTypeName(SensorType::kHeadsetIMUCalibrated), "kHeadsetIMUCalibrated");
  EXPECT_EQ(SensorTypeName(SensorType::kMaxSensorType), "kMaxSensorType");
  EXPECT_EQ(SensorTypeName(static_cast<SensorType>(3)), "");
  EXPECT_EQ(SensorTypeName(static_cast<SensorType>(211)), "");
}
