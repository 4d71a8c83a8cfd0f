// The screen tracker exports under a running perception manager, fed through the frame exports;
// the pattern test model answers the projections of the pattern at a known pose, the stub plays
// still-card and PowerShell.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "algorithms/screen_tracking/impl/screen_tracking.h"
#include "inference_test_support.h"
#include "models/pattern_pose.h"
#include "observability/kpi/kpi_logger.h"
#include "powershell_stub_support.h"
#include "quorvane/perception.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"
#include "thread_support.h"
#include "w32/ctl/infer.h"
#include "w32/ctl/power.h"

namespace fs = std::filesystem;
using Ombrivance::Algorithms::ScreenTracking;
using Ombrivance::ProcessingPipeline::CVData;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

const testsupport::TempDir& Root() {
  static const testsupport::TempDir root("screen-tracker");
  return root;
}

std::string ManagerDocument() {
  return inference_test::ManagerDocument((Root() / "session").string(), "screen");
}

const char* kCamera =
    "{extrinsics_matrix: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
    "intrinsics_k_matrix: [[500, 0, 320], [0, 500, 240], [0, 0, 1]], "
    "instrinsics_distortion_array: [0, 0, 0, 0, 0], width: 640, height: 480, projection_model: 0}";

// A dump folder of its own for every document.
std::string NewDumpFolder() {
  static int n = 0;
  return (Root() / ("dump" + std::to_string(n++))).string();
}

std::string TrackerDocument(const std::string& extra = "", const std::string& dump = NewDumpFolder()) {
  return "model_path: '" + inference_test::ModelBase("pattern") +
         "'\n"
         "is_encrypted: false\n"
         "debug_mode: false\n"
         "dump_folder: '" + dump + "'\n" +
         "vidor_camera_calibration: {left_cam_calibration: " + kCamera + ", right_cam_calibration: " + kCamera +
         "}\n"
         "display_image_process:\n"
         "  display_image_args: ['C:\\pattern.png', 'Virelith Screen']\n"
         "  display_image_exe: 'C:\\apps\\still-card.exe'\n" +
         extra;
}

// The pipeline matches frames in time order, so every test stamps after the previous one.
std::int64_t NextStart() {
  static std::int64_t next = 864'000LL * 1'000'000'000LL;
  const std::int64_t start = next;
  next += 100'000'000'000LL;
  return start;
}

struct Calls {
  std::mutex m;
  std::vector<ScreenPose> poses;
  std::vector<std::string> threads;
};
Calls* g_calls = nullptr;
void OnPose(ScreenPose p) {
  std::lock_guard<std::mutex> lock(g_calls->m);
  g_calls->poses.push_back(p);
  g_calls->threads.push_back(threads::CurrentThreadName());
}

class ScreenTrackerExports : public inference_test::InferenceTest {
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

  void SetUp() override {
    InferenceTest::SetUp();
    // No built-in panel: the screen size is the default one, the brightness a fixed answer.
    powershell_stub::PlaceScreenTrackerPrograms(sim_root_.path());
  }
  void TearDown() override {
    register_screen_pose_callback(nullptr);
    InferenceTest::TearDown();
  }

  // Stub starts by image file name ("still-card.exe", "powershell.exe").
  std::vector<nlohmann::json> Starts(const std::string& file) const {
    std::vector<nlohmann::json> out;
    for (const auto& j : powershell_stub::Starts(sim_root_.path())) {
      const std::string image = j.value("image", "");
      if (image.size() >= file.size() && image.compare(image.size() - file.size(), file.size(), file) == 0)
        out.push_back(j);
    }
    return out;
  }

  // One stereo frame and its head pose, stamped `ns`.
  static void Feed(std::int64_t ns) {
    const UnityFrameHeader header{ns, ns / 1000, 0, 7};
    const float position[3] = {0, 0, 0};
    const float rotation[4] = {0, 0, 0, 1};
    ASSERT_EQ(update_headpose(&header, position, rotation), 0);
    const UnityCameraInfo info{3, kWidth, kHeight, 300, 0};
    std::vector<std::uint8_t> pixels(2u * kWidth * kHeight, 90);
    ASSERT_EQ(update_camera_frames(&header, &info, pixels.data()), 0);
  }
  static CVData Frame(std::uint64_t ns) {
    CVData d;
    d.timestamp_ns = ns;
    d.left_image = cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(90));
    d.right_image = d.left_image;
    return d;
  }
  static ScreenPose Pose(ScreenTrackerHandle* h) {
    ScreenPose p;
    std::memset(&p, 0xAB, sizeof p);
    EXPECT_EQ(get_screen_pose(h, &p), 0);
    return p;
  }

  static PerceptionManagerHandle* manager_;
};
PerceptionManagerHandle* ScreenTrackerExports::manager_ = nullptr;

}  // namespace

TEST_F(ScreenTrackerExports, TheClientReadsTheKnownScreenPose) {
  Calls calls;
  g_calls = &calls;
  register_screen_pose_callback(OnPose);
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument().c_str()), 0) << Dump();
  const ScreenPose before = Pose(h);
  EXPECT_EQ(before.confidence, 0.0f);
  EXPECT_EQ(before.timestamp_ns, 0u);
  EXPECT_EQ(before.rotation[3], 1.0f);
  EXPECT_EQ(before.position[2], 0.0f);

  ASSERT_EQ(start_screen_tracker(h), 0) << Dump();
  EXPECT_TRUE(Logged("Lid is open, starting screen tracking"));
  const std::int64_t ns = NextStart();
  Feed(ns);
  ASSERT_TRUE(testsupport::Eventually([&] { return Pose(h).timestamp_ns == static_cast<std::uint64_t>(ns); }))
      << Dump();
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> lock(calls.m);
    return !calls.poses.empty();
  }));
  const ScreenPose p = Pose(h);
  // The pose in the client's axes: y negated.
  const Ombrivance::Geometry::Pose expected = Ombrivance::Geometry::ConvertPoseUnityCv(pattern_test::ScreenInCamera());
  const Eigen::Vector3f t = expected.GetTranslation();
  EXPECT_NEAR(p.position[0], t.x(), 1e-3);
  EXPECT_NEAR(p.position[1], t.y(), 1e-3);
  EXPECT_NEAR(p.position[2], t.z(), 1e-3);
  EXPECT_NEAR(p.position[1], 0.01f, 1e-3);
  const Eigen::Quaternionf q(p.rotation[3], p.rotation[0], p.rotation[1], p.rotation[2]);
  EXPECT_LT(q.angularDistance(expected.GetQuaternion()) * 180.0 / 3.14159265, 0.1);
  EXPECT_GT(p.confidence, 0.0f);
  EXPECT_EQ(p.target_fps, 60);
  EXPECT_EQ(p.is_static, 0);
  {
    std::lock_guard<std::mutex> lock(calls.m);
    EXPECT_EQ(std::memcmp(&calls.poses.front(), &p, sizeof p), 0);
    EXPECT_EQ(calls.threads.front().rfind("Algo-", 0), 0u) << calls.threads.front();
  }

  // still-card: the configured file, one argument per element, in the library's folder.
  ASSERT_TRUE(testsupport::Eventually([&] { return !Starts("still-card.exe").empty(); }));
  const auto cards = Starts("still-card.exe");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["argv"].size(), 3u);
  EXPECT_EQ(cards[0]["argv"][1], "C:\\pattern.png");
  EXPECT_EQ(cards[0]["argv"][2], "Virelith Screen");
  const std::string dll = Ombrivance::Utils::GetDllPath();
  EXPECT_EQ(cards[0]["folder"], dll.substr(0, dll.find_last_of("\\/")));
  // Brightness control: one PowerShell reading commands from standard input.
  ASSERT_TRUE(testsupport::Eventually([&] { return !Starts("powershell.exe").empty(); }));
  const auto shells = Starts("powershell.exe");
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0]["argv"].size(), 5u);
  EXPECT_EQ(shells[0]["argv"][4], "-");

  // A second start: refused by the pipeline, still-card not started again, confidence reset.
  EXPECT_EQ(start_screen_tracker(h), 1);
  EXPECT_EQ(Pose(h).confidence, 0.0f);
  EXPECT_EQ(Starts("still-card.exe").size(), 1u);

  EXPECT_EQ(stop_screen_tracker(h), 0);
  EXPECT_EQ(stop_screen_tracker(h), 1);  // nothing left to unregister
  free_screen_tracker(h);
  EXPECT_TRUE(Logged("Freeing screen tracker instance"));
  EXPECT_TRUE(Logged("Screen tracking is done!"));
  g_calls = nullptr;
}

TEST_F(ScreenTrackerExports, InitializationWritesTheMaskedCopyAndItsFolders) {
  auto* h = create_screen_tracker();
  const std::string dump = (Root() / "new" / "dump").string();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument("", dump).c_str()), 0) << Dump();
  EXPECT_TRUE(fs::is_directory(fs::path(dump) / "screen_tracker_logs"));
  const YAML::Node saved = YAML::LoadFile((fs::path(dump) / "screen_detection_config.yaml").string());
  for (const char* key : {"model_path", "weights_path", "is_encrypted", "dump_folder"})
    EXPECT_EQ(saved[key].as<std::string>(), "****") << key;
  EXPECT_EQ(saved["display_image_process"]["display_image_exe"].as<std::string>(), "****");
  EXPECT_EQ(saved["display_image_process"]["display_image_args"].as<std::string>(), "****");
  EXPECT_EQ(saved["screen_detector_yolov8"]["log_dir_path"].as<std::string>(), "****");
  EXPECT_EQ(saved["screen_detector_yolov8"]["openvino_config"]["model_path"].as<std::string>(), "****");
  EXPECT_EQ(saved["screen_detector_yolov8"]["openvino_config"]["device"].as<std::string>(), "NPU");
  EXPECT_EQ(saved["screen_model"]["screen_width_m"].as<float>(), 0.312f);
  EXPECT_EQ(saved["screen_model"]["screen_height_m"].as<float>(), 0.195f);
  EXPECT_TRUE(Logged("Failed to get screen dimensions, will use default values"));
  EXPECT_TRUE(Logged("Camera calibration type:kPinhole"));
  EXPECT_TRUE(Logged("Hardware detected: Intel CPU with Intel NPU - Runtime: OpenVINO NPU"));
  free_screen_tracker(h);
}

TEST_F(ScreenTrackerExports, InitializationFailures) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // in order
  } cases[] = {
      {"debug_mode: false\nmodel_path: x\nis_encrypted: false\n", {}},  // a missing model file
      {"debug_mode: [", {}},
      {"dump_folder: '" + NewDumpFolder() + "'\nopenvino_config: {model_path: x}\n",
       {"Couldn't find debug in yaml"}},
      // The client's own debug is not read: only debug_mode gives it.
      {"debug: true\ndump_folder: '" + NewDumpFolder() + "'\nopenvino_config: {model_path: x}\n",
       {"Couldn't find debug in yaml"}},
      {"debug_mode: true\nopenvino_config: {model_path: x}\n", {"Couldn't find dump_folder in yaml"}},
      {"debug_mode: true\ndump_folder: '" + NewDumpFolder() + "'\n", {}},
  };
  const char* endings[] = {"DNN model manager error: Model file does not exist: ", "YAML parsing error: ",
                           "YAML configuration error: ", "YAML configuration error: ", "YAML configuration error: ",
                           "YAML configuration error: "};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    Clear();
    auto* h = create_screen_tracker();
    EXPECT_EQ(initialize_screen_tracker(h, cases[i].text.c_str()), 1);
    for (const auto& line : cases[i].lines) EXPECT_TRUE(Logged(line)) << Dump();
    EXPECT_EQ(CountContaining(endings[i]) > 0, true) << Dump();
    // A failed tracker refuses its frames with one error line.
    auto* tracker = reinterpret_cast<ScreenTracking*>(h);
    EXPECT_FALSE(tracker->HandleCVData(Frame(1'000'000'000)));
    EXPECT_FALSE(tracker->HandleCVData(Frame(2'000'000'000)));
    EXPECT_EQ(Find("Screen tracker is not initialized, frames are ignored").size(), 1u);
    free_screen_tracker(h);
  }
  EXPECT_EQ(initialize_screen_tracker(nullptr, "a: 1"), 1);
  EXPECT_TRUE(Logged("Null instance pointer in initialize_screen_tracker"));
}

TEST_F(ScreenTrackerExports, NullHandlesAndSetters) {
  ScreenPose p;
  EXPECT_EQ(get_screen_pose(nullptr, &p), 1);
  EXPECT_TRUE(Logged("Null instance pointer in get_screen_pose"));
  auto* h = create_screen_tracker();
  EXPECT_EQ(get_screen_pose(h, nullptr), 1);
  EXPECT_TRUE(Logged("Null output pointer in get_screen_pose"));
  Clear();
  free_screen_tracker(nullptr);
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(Logged("Freeing screen tracker instance"));
  for (auto* handle : {static_cast<ScreenTrackerHandle*>(nullptr)}) {
    EXPECT_EQ(start_screen_tracker(handle), 1);
    EXPECT_EQ(stop_screen_tracker(handle), 1);
    EXPECT_EQ(set_ap_mode(handle, 1), 1);
    EXPECT_EQ(set_confidence(handle, 0.5f), 1);
    EXPECT_EQ(set_radial_distortion_threshold(handle, 0.5f), 1);
    EXPECT_EQ(set_motion_detector_params(handle, "a: 1"), 1);
  }
  EXPECT_EQ(set_confidence(h, 0.5f), 0);
  EXPECT_TRUE(Logged("Setting confidence to 0.5"));
  EXPECT_EQ(reinterpret_cast<ScreenTracking*>(h)->GetConfig().min_localization_score_moving, 0.5f);
  EXPECT_EQ(set_radial_distortion_threshold(h, 0.7f), 0);
  EXPECT_TRUE(Logged("Setting radial distortion threshold to 0.7"));
  EXPECT_EQ(reinterpret_cast<ScreenTracking*>(h)->GetConfig().radial_distortion_threshold.load(), 0.7f);
  EXPECT_EQ(set_ap_mode(h, 2), 0);
  EXPECT_EQ(set_motion_detector_params(h, "delta_ema_alpha: 0.3"), 1);  // no motion detector
  EXPECT_EQ(set_motion_detector_params(h, "a: ["), 1);
  free_screen_tracker(h);
}

TEST_F(ScreenTrackerExports, ALidClosedStartsNothing) {
  w32::ctl::power::SetLidOpen(false);
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument().c_str()), 0) << Dump();
  EXPECT_EQ(start_screen_tracker(h), 0);
  EXPECT_TRUE(Logged("Lid is closed, skipping screen tracking"));
  EXPECT_TRUE(Starts("still-card.exe").empty());
  EXPECT_EQ(stop_screen_tracker(h), 1);
  free_screen_tracker(h);
  w32::ctl::power::SetLidOpen(true);
}

TEST_F(ScreenTrackerExports, TheFrameGateFollowsTheTargetRate) {
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument().c_str()), 0) << Dump();
  auto* tracker = reinterpret_cast<ScreenTracking*>(h);
  const std::uint64_t t0 = 5'000'000'000ULL;
  ASSERT_TRUE(tracker->HandleCVData(Frame(t0)));  // the first frame always passes
  ASSERT_EQ(Pose(h).timestamp_ns, t0);
  ASSERT_EQ(Pose(h).target_fps, 60);  // a track was found
  EXPECT_TRUE(tracker->HandleCVData(Frame(t0 + 16'666'666)));
  EXPECT_EQ(Pose(h).timestamp_ns, t0);
  EXPECT_TRUE(tracker->HandleCVData(Frame(t0 + 16'666'667)));
  EXPECT_EQ(Pose(h).timestamp_ns, t0 + 16'666'667);
  EXPECT_TRUE(tracker->HandleCVData(Frame(t0 - 1)));  // an older stamp is processed
  EXPECT_EQ(Pose(h).timestamp_ns, t0 - 1);
  free_screen_tracker(h);
}

TEST_F(ScreenTrackerExports, AStillScreenFreezesThePoseAndLowersTheRate) {
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument("motion_detector: {enabled: true}\n").c_str()), 0)
      << Dump();
  auto* tracker = reinterpret_cast<ScreenTracking*>(h);
  std::uint64_t t = 5'000'000'000ULL;
  std::vector<ScreenPose> poses;
  for (int i = 0; i < 8; ++i, t += 100'000'000ULL) {
    ASSERT_TRUE(tracker->HandleCVData(Frame(t)));
    poses.push_back(Pose(h));
  }
  // No movement seen yet: the first frames run at the static rate, so frames 1 and 2 are skipped.
  EXPECT_EQ(poses[0].target_fps, 4);
  EXPECT_EQ(poses[1].timestamp_ns, poses[0].timestamp_ns);
  ASSERT_EQ(poses[5].is_static, 1);
  ASSERT_EQ(poses[6].is_static, 1);
  // While static the published pose stays bit-identical and the confidence keeps changing.
  EXPECT_EQ(std::memcmp(poses[5].position, poses[6].position, sizeof poses[5].position), 0);
  EXPECT_EQ(std::memcmp(poses[5].rotation, poses[6].rotation, sizeof poses[5].rotation), 0);
  EXPECT_NE(poses[5].confidence, poses[6].confidence);
  // More than 2,000 ms after the last movement: 4 frames per second.
  for (int i = 0; i < 25; ++i, t += 100'000'000ULL) ASSERT_TRUE(tracker->HandleCVData(Frame(t)));
  EXPECT_EQ(Pose(h).target_fps, 4);
  // AP mode bypasses the detector.
  EXPECT_EQ(set_ap_mode(h, 1), 0);
  t += 1'000'000'000ULL;
  ASSERT_TRUE(tracker->HandleCVData(Frame(t)));
  EXPECT_EQ(Pose(h).target_fps, 60);
  free_screen_tracker(h);
}

TEST(ScreenTrackingParts, RadialFilterAtTheThreshold) {
  Eigen::Matrix3f k;
  k << 500, 0, 320, 0, 500, 240, 0, 0, 1;
  // u = 0.5 exactly at a threshold of 0.5; v is divided by max(aspect, 1).
  std::vector<Ombrivance::Keypoint> points = {{570, 240, 0.9f}, {570.5f, 240, 0.9f}, {320, 240 + 500, 0.9f}};
  ScreenTracking::FilterKeypointsByRadialDistortion(points, k, 2.0f, 0.5f);
  EXPECT_EQ(points[0].confidence, 0.9f);
  EXPECT_EQ(points[1].confidence, 0.0f);
  EXPECT_EQ(points[1].x, 570.5f);
  EXPECT_EQ(points[2].confidence, 0.9f);  // v = 1 / 2
}

TEST(ScreenTrackingParts, PreparationRotatesScalesAndMapsBack) {
  ScreenTracking::Config::ImagePreprocess p;
  p.enabled = true;
  p.rotate_to_portrait = true;
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(7));
  image.at<std::uint8_t>(0, 639) = 200;  // top-right corner
  const auto prepared = ScreenTracking::PrepareImage(image, p);
  EXPECT_TRUE(prepared.rotated);
  EXPECT_EQ(prepared.scale, 1.0f);
  ASSERT_EQ(prepared.canvas.size(), cv::Size(480, 640));
  EXPECT_EQ(prepared.canvas.at<std::uint8_t>(639, 479), 200);  // clockwise: top-right goes bottom-right
  Ombrivance::PoseResult r;
  Ombrivance::YoloDetection d;
  d.box = cv::Rect2f(10, 20, 30, 40);
  r.detections = {d};
  r.keypoints = {{{479, 639, 1}}};
  ScreenTracking::MapBack(r, prepared);
  EXPECT_EQ(r.keypoints[0][0].x, 639.0f);  // (y s, (W - 1 - x) s)
  EXPECT_EQ(r.keypoints[0][0].y, 0.0f);
  EXPECT_EQ(r.detections[0].box, cv::Rect2f(20, 479 - 40, 40, 30));

  // Larger images are reduced; a debayered colour image reaches the grey canvas as content.
  ScreenTracking::Config::ImagePreprocess q;
  q.enabled = true;
  q.debayer_code = cv::COLOR_BayerBG2BGR;
  const cv::Mat big(960, 1280, CV_8UC1, cv::Scalar(100));
  const auto reduced = ScreenTracking::PrepareImage(big, q);
  EXPECT_FLOAT_EQ(reduced.scale, 1280.0f / 480.0f);  // the larger of 1280 / 480 and 960 / 640
  EXPECT_EQ(reduced.canvas.type(), CV_8UC1);
  EXPECT_EQ(reduced.canvas.at<std::uint8_t>(100, 100), 100);
  EXPECT_EQ(reduced.canvas.at<std::uint8_t>(630, 470), 114);  // the padding below the image
}

namespace {
struct Slow {
  std::atomic<int> entered{0};
  std::atomic<bool> done{false};
};
Slow* g_slow = nullptr;
void SlowCallback(ScreenPose) {
  if (g_slow->entered.fetch_add(1) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_slow->done = true;
  }
}
}  // namespace

TEST_F(ScreenTrackerExports, FreeingWaitsForADeliveryInFlight) {
  Slow slow;
  g_slow = &slow;
  register_screen_pose_callback(SlowCallback);
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument().c_str()), 0) << Dump();
  ASSERT_EQ(start_screen_tracker(h), 0);
  // Re-initialising a subscribed tracker keeps it subscribed.
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument().c_str()), 0) << Dump();
  Feed(NextStart());
  ASSERT_TRUE(testsupport::Eventually([&] { return slow.entered.load() > 0; }));
  free_screen_tracker(h);  // the worker is inside the subscriber
  EXPECT_TRUE(slow.done.load());
  g_slow = nullptr;
}

TEST_F(ScreenTrackerExports, KpiRowsForProcessedFramesWithADetection) {
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument("collect_kpi: true\nsession_name: 'a,b'\n").c_str()), 0)
      << Dump();
  auto* tracker = reinterpret_cast<ScreenTracking*>(h);
  CVData frame = Frame(7'000'000'000ULL);
  frame.frame_id = 42;
  ASSERT_TRUE(tracker->HandleCVData(frame));
  const fs::path file = Root() / "session" / "perception_kpi" / "KeypointsKPICollection.csv";
  std::vector<std::string> lines;
  ASSERT_TRUE(threads::WaitUntil([&] {
    Ombrivance::KpiLogger::GetInstance().Flush(Ombrivance::KPICollectionType::KeypointsKPICollection);
    std::ifstream in(file);
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines.size() >= 2;
  }));
  EXPECT_EQ(lines[0].rfind("VideoName,UnityFrameID,OriginalTimestampNano,Camera,BBLeft", 0), 0u);
  EXPECT_EQ(lines[1].rfind("\"a,b\",42,7000000000,Side.Left,", 0), 0u) << lines[1];
  // One quoted cell, then 9 + 90 plain values.
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), 1 + 99);
  free_screen_tracker(h);
}

TEST_F(ScreenTrackerExports, AStillCardThatIgnoresItsInputIsTerminated) {
  std::ofstream(sim_root_.path() / "ctl/still-card.exe.json") << R"({"neverExit": true})";
  auto* h = create_screen_tracker();
  ASSERT_EQ(initialize_screen_tracker(h, TrackerDocument().c_str()), 0) << Dump();
  ASSERT_EQ(start_screen_tracker(h), 0);
  // The stub records itself once it runs; it must be past that before its input closes.
  ASSERT_TRUE(testsupport::Eventually([&] { return Starts("still-card.exe").size() == 1u; }));
  EXPECT_EQ(stop_screen_tracker(h), 0);
  EXPECT_TRUE(Logged("Terminating process"));
  EXPECT_FALSE(Logged("Calling on terminate callback"));
  EXPECT_TRUE(Logged("Shuting down process: Done(259)"));
  free_screen_tracker(h);
}
