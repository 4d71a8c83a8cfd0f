// The human-detector exports under a running perception manager with the one-person test model
// (nose at (240, 300), ears 40 px apart), fed through the client's frame exports.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/human_detection/impl/human_detection.h"
#include "inference_test_support.h"
#include "quorvane/perception.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"
#include "w32/ctl/infer.h"

namespace fs = std::filesystem;
using testsupport::Eventually;

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 640;

const testsupport::TempDir& Root() {
  static const testsupport::TempDir root("human-exports");
  return root;
}

std::string ManagerDocument() {
  return inference_test::ManagerDocument((Root() / "session").string(), "humans");
}

// One camera in the client's form (the model as a number).
std::string Camera() {
  return "\n"
         "    extrinsics_matrix: [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]\n"
         "    intrinsics_k_matrix: [[400, 0, 240], [0, 400, 320], [0, 0, 1]]\n"
         "    instrinsics_distortion_array: [0, 0, 0, 0, 0]\n"
         "    width: 480\n"
         "    height: 640\n"
         "    projection_model: 0\n";
}

std::string DetectorDocument(const fs::path& dump, const std::string& extra = "") {
  const std::string person = inference_test::ModelBase("person");
  return "dump_folder: '" + dump.string() +
         "'\n"
         "debug_mode: false\n"
         "native_library_dir: /lib\n"
         "human_detector_yolov8:\n"
         "  num_classes: 1\n"
         "  num_keypoints: 17\n"
         "  openvino_config: {model_path: '" +
         person + ".xml', weights_path: '" + person +
         ".bin', device: NPU, is_encrypted: false}\n"
         "vidor_camera_calibration:\n"
         "  left_cam_calibration:" + Camera() + "  right_cam_calibration:" + Camera() + extra;
}

std::int64_t NextStart() {
  static std::int64_t next = 864'000LL * 1'000'000'000LL;
  const std::int64_t start = next;
  next += 100'000'000'000LL;
  return start;
}

void Feed(std::int64_t ns) {
  const UnityFrameHeader header{ns, ns / 1000, 0, 0};
  const float position[3] = {0, 0, 0};
  const float rotation[4] = {0, 0, 0, 1};
  ASSERT_EQ(update_headpose(&header, position, rotation), 0);
  const UnityCameraInfo info{3, kWidth, kHeight, 0, 0};
  std::vector<std::uint8_t> pixels(2u * kWidth * kHeight, 40);
  ASSERT_EQ(update_camera_frames(&header, &info, pixels.data()), 0);
}

class HumanExports : public inference_test::InferenceTest {
 protected:
  static void SetUpTestSuite() {
    w32::ctl::infer::SetDevices({"CPU", "GPU", "NPU"});
    inference_test::UseTestKey();
    ASSERT_EQ(initialize_sensor_hub(), 0);
    manager_ = create_perception_manager();
    ASSERT_EQ(initialize_perception_manager(manager_, ManagerDocument().c_str()), 0);
    ASSERT_EQ(start_perception_manager(manager_), 0);
  }
  static void TearDownTestSuite() { free_perception_manager(manager_); }
  // Frames until the tracker holds someone (or the guard ends); `poses` gets that answer.
  static bool FeedUntilTracked(HumanDetectorHandle* h, std::int64_t& t, HumanPoses* poses = nullptr) {
    HumanPoses own{};
    HumanPoses* out = poses ? poses : &own;
    return Eventually([&] {
      Feed(t);
      t += 33'000'000;
      return get_human_pose(h, out) == 0;
    });
  }

  static PerceptionManagerHandle* manager_;
  testsupport::TempDir dump_{"human-dump"};
};
PerceptionManagerHandle* HumanExports::manager_ = nullptr;

}  // namespace

TEST_F(HumanExports, RecordLayout) {
  EXPECT_EQ(sizeof(HumanPoses), 116u);
  EXPECT_EQ(sizeof(HumanPose), 28u);
}

TEST_F(HumanExports, NullHandlesAndAHandleNeverSubscribed) {
  Clear();
  free_human_detector(nullptr);
  // Other threads of the process may log meanwhile; nothing else comes from the export or a detector.
  std::vector<std::string> mine;
  for (const auto& l : log_.lines())
    if (l.find("[free_human_detector]") != std::string::npos || l.find("HumanDetection::") != std::string::npos)
      mine.push_back(l);
  EXPECT_EQ(mine, std::vector<std::string>{"[info] [free_human_detector] Freeing HumanDetection Instance"});
  HumanPoses poses{};
  EXPECT_EQ(get_human_pose(nullptr, &poses), 1);
  EXPECT_EQ(initialize_human_detector(nullptr, "a: 1"), 1);
  auto* h = create_human_detector();
  EXPECT_EQ(get_human_pose(h, nullptr), 1);
  std::memset(&poses, 0x5a, sizeof poses);
  EXPECT_EQ(get_human_pose(h, &poses), 1);  // nobody: the count only
  EXPECT_EQ(poses.count, 0u);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&poses)[4], 0x5a);
  Clear();
  free_human_detector(h);
  EXPECT_TRUE(Logged("Freeing HumanDetection Instance"));
  EXPECT_TRUE(Logged("Subscriber not found, ignoring"));
  EXPECT_TRUE(Logged("Human detection is done!"));
}

TEST_F(HumanExports, SetUpFailuresAnswerOne) {
  auto* h = create_human_detector();
  Clear();
  EXPECT_EQ(initialize_human_detector(h, DetectorDocument(dump_.path(), "human_detector_type: none_such\n").c_str()), 1);
  EXPECT_TRUE(Logged("Didn't supply human detector configuration"));
  EXPECT_EQ(CountContaining("Backtrace Start"), 1) << Dump();  // one dump for the one critical line
  std::string missing = DetectorDocument(dump_.path());
  missing.replace(missing.find("person.xml"), 10, "nobody.xml");
  EXPECT_EQ(initialize_human_detector(h, missing.c_str()), 1);
  EXPECT_TRUE(Logged("Couldn't initialize human keypoint detector"));
  EXPECT_EQ(initialize_human_detector(h, DetectorDocument(dump_.path(), "multi_object_tracker: 1\n").c_str()), 1);
  EXPECT_TRUE(Logged("Didn't supply multi-object tracker configuration"));
  std::string noDebug = DetectorDocument(dump_.path());
  noDebug.replace(noDebug.find("debug_mode: false\n"), 18, "debug: true\n");
  EXPECT_EQ(initialize_human_detector(h, noDebug.c_str()), 1);
  EXPECT_TRUE(CountContaining("initialize_human_detector failed: ") >= 1);
  EXPECT_TRUE(Logged("Couldn't find debug in yaml")) << Dump();
  EXPECT_FALSE(reinterpret_cast<Ombrivance::Algorithms::HumanDetection*>(h)->subscribed.load());
  free_human_detector(h);
}

TEST_F(HumanExports, OnePersonIsReportedInTheClientsFrame) {
  auto* h = create_human_detector();
  std::string debugging = DetectorDocument(dump_.path(), "debug: false\n");
  debugging.replace(debugging.find("debug_mode: false"), 17, "debug_mode: true");
  ASSERT_EQ(initialize_human_detector(h, debugging.c_str()), 0) << Dump();
  // A second set-up leaves one subscription.
  ASSERT_EQ(initialize_human_detector(h, debugging.c_str()), 0) << Dump();
  std::int64_t t = NextStart();
  HumanPoses poses{};
  ASSERT_TRUE(FeedUntilTracked(h, t, &poses)) << Dump();
  EXPECT_EQ(poses.count, 1u);
  // The last placed position, y negated.
  const auto lines = log_.linesContaining("Detected human pose: ");
  ASSERT_FALSE(lines.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines.back(), m, std::regex("\\(([^,]+),([^,]+),([^)]+)\\)")));
  EXPECT_FLOAT_EQ(poses.poses[0].x, std::stof(m[1]));
  EXPECT_FLOAT_EQ(poses.poses[0].y, -std::stof(m[2]));
  EXPECT_FLOAT_EQ(poses.poses[0].z, std::stof(m[3]));
  EXPECT_NEAR(poses.poses[0].z, 1.6f, 1e-4f);
  EXPECT_NEAR(poses.poses[0].y, 0.08f, 1e-4f);
  EXPECT_EQ(poses.poses[0].qw, 1.0f);
  EXPECT_EQ(poses.poses[0].qx, 0.0f);
  // debug_mode true won over debug false: annotated frames were written.
  bool dumped = false;
  for (const auto& e : fs::directory_iterator(dump_.path()))
    dumped |= std::regex_match(e.path().filename().string(), std::regex("detection_[0-9]{16,}_0\\.jpg"));
  EXPECT_TRUE(dumped);
  EXPECT_TRUE(fs::exists(dump_.path() / "human_detection_config.yaml"));
  EXPECT_TRUE(fs::is_directory(dump_.path() / "human_detector_logs"));
  Clear();
  free_human_detector(h);
  EXPECT_EQ(Find("Subscriber unregistered " + std::to_string(reinterpret_cast<std::uintptr_t>(h))).size(), 1u);
  EXPECT_TRUE(Logged("All subscribers unregistered, stopping CV pipeline."));
  EXPECT_TRUE(log_.containsInOrder({"[info] [free_human_detector] Freeing HumanDetection Instance",
                                    "[info] [Ombrivance::Algorithms::HumanDetection::~HumanDetection] Human detection is done!"}))
      << Dump();
}

// Inference slower than the Kalman filter's horizon: frames half a second apart, and reads while
// the next one is on its way, all answer the person (also with a horizon of 0).
TEST_F(HumanExports, SlowFramesKeepThePersonAndAFailedReinitialisationKeepsItsFrames) {
  for (const char* horizon : {"0.25", "0"}) {
    SCOPED_TRACE(horizon);
    // debug_mode on: every placed person is logged, which shows the frames reaching the detector.
    auto debugging = [&](const std::string& extra) {
      std::string document = DetectorDocument(dump_.path(), extra);
      return document.replace(document.find("debug_mode: false"), 17, "debug_mode: true");
    };
    auto* h = create_human_detector();
    ASSERT_EQ(initialize_human_detector(h, debugging(std::string("multi_object_tracker:\n  single_track_params:\n"
                                                                 "    kalman_filter_params:\n"
                                                                 "      max_prediction_time_seconds: ") +
                                                     horizon + "\n")
                                               .c_str()),
              0)
        << Dump();
    std::int64_t t = NextStart();
    ASSERT_TRUE(FeedUntilTracked(h, t)) << Dump();
    for (int k = 0; k < 3; ++k) {
      for (int read = 0; read < 2; ++read) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        HumanPoses poses{};
        ASSERT_EQ(get_human_pose(h, &poses), 0) << "frame " << k << ", read " << read;
        EXPECT_EQ(poses.count, 1u);
        EXPECT_NEAR(poses.poses[0].z, 1.6f, 1e-3f);
      }
      t += 500'000'000;
      Feed(t);
    }
    // A set-up failing at the tracker leaves the subscription: the next frames reach the detector.
    EXPECT_EQ(initialize_human_detector(h, debugging("multi_object_tracker: 1\n").c_str()), 1);
    EXPECT_TRUE(reinterpret_cast<Ombrivance::Algorithms::HumanDetection*>(h)->subscribed.load());
    Clear();
    EXPECT_TRUE(Eventually([&] {
      t += 33'000'000;
      Feed(t);
      return CountContaining("Detected human pose: ") > 0;
    })) << Dump();
    HumanPoses poses{};
    EXPECT_EQ(get_human_pose(h, &poses), 0);
    free_human_detector(h);
  }
}

TEST_F(HumanExports, FreeingDuringDeliveries) {
  auto* h = create_human_detector();
  ASSERT_EQ(initialize_human_detector(h, DetectorDocument(dump_.path()).c_str()), 0) << Dump();
  std::atomic<bool> stop{false};
  std::int64_t start = NextStart();
  std::thread feeder([&] {
    for (std::int64_t t = start; !stop.load(); t += 33'000'000) Feed(t);
  });
  // Frames are being handled once someone is tracked; the free then races the next delivery.
  HumanPoses poses{};
  EXPECT_TRUE(Eventually([&] { return get_human_pose(h, &poses) == 0; }));
  free_human_detector(h);
  stop.store(true);
  feeder.join();
}
