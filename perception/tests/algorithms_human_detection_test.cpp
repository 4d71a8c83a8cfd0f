// Human detection with a scripted pose model: where people are placed, which detections are
// dropped, and how the tracks come out.
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "algorithms/human_detection/impl/human_detection.h"
#include "log_fixture.h"
#include "quorvane/perception.h"
#include "testsupport/temp_dir.h"
#include "w32/ctl/clock.h"

using Ombrivance::Keypoint;
using Ombrivance::PoseResult;
using Ombrivance::YoloDetection;
using Ombrivance::Algorithms::HumanDetection;
using Ombrivance::ProcessingPipeline::CVData;

namespace {

// Time moves only when a test says so, to show that it does not age the tracks.
const bool kManualClock = (w32::ctl::Clock::manual(std::chrono::seconds(50)), true);

// What a person's keypoints look like to the model: nose, eyes, ears, shoulders, then the rest.
struct Person {
  cv::Point2f nose;
  float earGap = 40.0f;       // pixels between the ears, centred on the nose
  float shoulderDrop = 0.0f;  // pixels from the nose down to the shoulder centre
  float confidence = 0.9f;
  int keypoints = 17;
  int weakKeypoint = -1;
  float weakConfidence = 0.9f;
};

PoseResult Detect(const std::vector<Person>& people) {
  PoseResult r;
  for (const auto& p : people) {
    r.detections.push_back({0, 0.9f, cv::Rect2f(p.nose.x - 20, p.nose.y - 20, 40, 120)});
    std::vector<Keypoint> k(static_cast<std::size_t>(p.keypoints), Keypoint{p.nose.x, p.nose.y + 100, p.confidence});
    auto set = [&](int i, float x, float y) {
      if (i < p.keypoints) k[static_cast<std::size_t>(i)] = {x, y, p.confidence};
    };
    set(0, p.nose.x, p.nose.y);
    set(1, p.nose.x - 5, p.nose.y - 5);
    set(2, p.nose.x + 5, p.nose.y - 5);
    set(3, p.nose.x - p.earGap / 2, p.nose.y);
    set(4, p.nose.x + p.earGap / 2, p.nose.y);
    set(5, p.nose.x - 30, p.nose.y + p.shoulderDrop);
    set(6, p.nose.x + 30, p.nose.y + p.shoulderDrop);
    if (p.weakKeypoint >= 0 && p.weakKeypoint < p.keypoints) k[static_cast<std::size_t>(p.weakKeypoint)].confidence = p.weakConfidence;
    r.keypoints.push_back(k);
  }
  return r;
}

// Answers each DetectPoses call with the next scripted frame (none left: no people).
class ScriptedModel : public Ombrivance::Dnn::IYoloV8PoseInterface {
 public:
  explicit ScriptedModel(std::deque<PoseResult>* script, bool* throws) : script_(script), throws_(throws) {}
  bool Initialize(const YAML::Node& node) override { return !node["refuse"].IsDefined(); }
  std::vector<float> Infer(const std::vector<float>& v) override { return v; }
  std::vector<PoseResult> DetectPoses(const std::vector<cv::Mat>&, std::uint64_t) override {
    if (*throws_) throw cv::Exception(-215, "scripted failure", "DetectPoses", __FILE__, __LINE__);
    if (script_->empty()) return {PoseResult{}};
    PoseResult r = script_->front();
    script_->pop_front();
    return {r};
  }

 private:
  std::deque<PoseResult>* script_;
  bool* throws_;
};

std::string Document(const std::string& dump, const std::string& extra = "") {
  return "dump_folder: '" + dump +
         "'\n"
         "debug: true\n"
         "native_library_dir: /lib\n"
         "vidor_camera_calibration:\n"
         "  left_cam_calibration: &cam\n"
         "    extrinsics_matrix: [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]\n"
         "    intrinsics_k_matrix: [[400, 0, 240], [0, 420, 320], [0, 0, 1]]\n"
         "    instrinsics_distortion_array: [0, 0, 0, 0, 0]\n"
         "    width: 480\n"
         "    height: 640\n"
         "    projection_model: pinhole\n"
         "  right_cam_calibration: *cam\n" +
         extra;
}

class HumanDetectionTest : public perception_test::LoggedTest {
 protected:
  void Init(const std::string& extra = "") {
    detector_ = std::make_unique<HumanDetection>([this] { return std::make_unique<ScriptedModel>(&script_, &throws_); });
    ASSERT_TRUE(detector_->Initialize(YAML::Load(Document(dir_.path().string(), extra)))) << log_.dump();
  }
  // One frame at `ms` with the head at the origin looking along +z.
  void Frame(std::int64_t ms, const std::vector<Person>& people) {
    script_.push_back(Detect(people));
    CVData d;
    d.timestamp_ns = static_cast<std::uint64_t>(ms) * 1'000'000u;
    d.left_image = cv::Mat(640, 480, CV_8UC1, cv::Scalar(0));
    EXPECT_TRUE(detector_->HandleCVData(d));
  }
  std::vector<std::string> Placed() const { return log_.linesContaining("Detected human pose: "); }

  testsupport::TempDir dir_{"human-detection"};
  std::deque<PoseResult> script_;
  bool throws_ = false;
  std::unique_ptr<HumanDetection> detector_;
};

}  // namespace

TEST_F(HumanDetectionTest, DepthFromTheEarsOrTheShoulders) {
  Init();
  EXPECT_EQ(detector_->RequiredKeypoints(), (std::vector<int>{0, 3, 4}));
  // Ears 40 px apart with fx 400 and 0.16 m: 1.6 m along the ray through the nose.
  Frame(0, {{{280, 320}}});
  ASSERT_EQ(Placed().size(), 1u) << log_.dump();
  const auto poses = detector_->GetHumanPoses();
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_NEAR(poses[0].GetTranslation().z(), 1.6f, 1e-5f);
  EXPECT_NEAR(poses[0].GetTranslation().x(), 1.6f * 40.0f / 400.0f, 1e-5f);
  EXPECT_NEAR(poses[0].GetTranslation().y(), 0.0f, 1e-5f);

  // Shoulder mode: (fx + fy) / 2 = 410 and 82 px from the nose to the shoulder centre give 0.8 m.
  Init("use_shoulder_center: true\n");
  EXPECT_EQ(detector_->RequiredKeypoints(), (std::vector<int>{0, 5, 6}));
  Person p{{240, 320}};
  p.shoulderDrop = 82.0f;
  Frame(0, {p});
  ASSERT_EQ(detector_->GetHumanPoses().size(), 1u);
  EXPECT_NEAR(detector_->GetHumanPoses()[0].GetTranslation().z(), 0.8f, 1e-5f);
  EXPECT_TRUE(log_.containsSubstring("Using shoulder center for human pose estimation"));
}

TEST_F(HumanDetectionTest, ThresholdsAreInclusive) {
  // 0.25 m ears 40 px apart: exactly 2.5 m ahead, the default distance limit.
  Init("ear_distance_meters: 0.25\n");
  Person atThreshold{{240, 320}};
  atThreshold.weakKeypoint = 4;
  atThreshold.weakConfidence = 0.25f;
  Frame(0, {atThreshold});
  EXPECT_EQ(Placed().size(), 1u) << log_.dump();
  Person weak = atThreshold;
  weak.weakConfidence = 0.2499f;
  Person weakNose = atThreshold;
  weakNose.weakKeypoint = 0;
  weakNose.weakConfidence = 0.1f;
  Person weakShoulder = atThreshold;  // not required in head mode
  weakShoulder.weakKeypoint = 5;
  weakShoulder.weakConfidence = 0.0f;
  log_.clear();
  Frame(33, {weak, weakNose, weakShoulder});
  EXPECT_EQ(Placed().size(), 1u);

  Init("ear_distance_meters: 0.25\nfilter_by_distance_threshold_meters: 2.4999\n");
  log_.clear();
  Frame(0, {{{240, 320}}});
  EXPECT_TRUE(Placed().empty());
  EXPECT_TRUE(detector_->GetHumanPoses().empty());
}

// Slow inference: frames half a second apart, read before, between and after each. Wall time
// plays no part, whatever the Kalman filter's horizon; only frames age the tracks.
TEST_F(HumanDetectionTest, PeopleStayReportedBetweenSlowFramesAndAgeOnlyWithFrames) {
  for (const char* horizon : {"0.25", "0"}) {
    SCOPED_TRACE(horizon);
    Init(std::string("multi_object_tracker:\n  single_track_params:\n    kalman_filter_params:\n"
                     "      max_prediction_time_seconds: ") +
         horizon + "\n");
    for (int k = 0; k < 6; ++k) {
      Frame(500 * k, {{{280, 320}}});
      for (int read = 0; read < 4; ++read) {
        ASSERT_EQ(detector_->GetHumanPoses().size(), 1u) << "frame " << k << ", read " << read;
        w32::ctl::Clock::advance(std::chrono::milliseconds(125));
      }
    }
    // Ten minutes without a frame change nothing either.
    w32::ctl::Clock::advance(std::chrono::minutes(10));
    ASSERT_EQ(detector_->GetHumanPoses().size(), 1u);
    // Frames without anyone age the track until the tracker drops it.
    int empty = 0;
    while (!detector_->GetHumanPoses().empty() && empty < 300) Frame(3000 + 33 * ++empty, {});
    EXPECT_GT(empty, 1);
    EXPECT_LT(empty, 300);
  }
}

TEST_F(HumanDetectionTest, BrokenDetectionsGiveNoTrackAndNoNaN) {
  Init();
  Person touching{{240, 320}};
  touching.earGap = 0.0f;  // d = 0
  Person short5{{100, 320}};
  short5.keypoints = 5;
  Frame(0, {touching, short5});
  EXPECT_TRUE(Placed().empty());
  EXPECT_TRUE(detector_->GetHumanPoses().empty());
  // A model that throws: the frame is reported and the next one is handled.
  throws_ = true;
  Frame(33, {{{280, 320}}});
  EXPECT_TRUE(log_.containsSubstring("OpenCV error in HandleCVData: "));
  throws_ = false;
  script_.clear();
  Frame(66, {{{280, 320}}});
  EXPECT_EQ(detector_->GetHumanPoses().size(), 1u);
}

TEST_F(HumanDetectionTest, TracksComeOutMostConfidentFirstThenById) {
  Init();
  const std::vector<Person> six{{{60, 320}}, {{140, 320}}, {{220, 320}}, {{300, 320}}, {{380, 320}}, {{460, 320}}};
  // The first two are seen three times, the other four once.
  Frame(0, {six[0], six[1]});
  Frame(33, {six[0], six[1]});
  Frame(66, six);
  const auto poses = detector_->GetHumanPoses();
  ASSERT_EQ(poses.size(), 6u);
  const float expectedX[] = {-0.72f, -0.40f, -0.08f, 0.24f};  // (u - 240) / 400 * 1.6
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(poses[static_cast<std::size_t>(i)].GetTranslation().x(), expectedX[i], 1e-4f) << i;
    EXPECT_EQ(poses[static_cast<std::size_t>(i)].GetQuaternion().coeffs(), Eigen::Quaternionf::Identity().coeffs());
  }
  // Through the export: six counted, four written in the client's frame, nothing past the record.
  alignas(4) std::uint8_t buffer[200];
  std::memset(buffer, 0xab, sizeof buffer);
  auto* record = reinterpret_cast<HumanPoses*>(buffer);
  ASSERT_EQ(get_human_pose(reinterpret_cast<HumanDetectorHandle*>(detector_.get()), record), 0);
  EXPECT_EQ(record->count, 6u);
  for (int i = 0; i < 4; ++i) {
    const HumanPose& p = record->poses[i];
    EXPECT_NEAR(p.x, expectedX[i], 1e-4f);
    EXPECT_NEAR(p.y, -poses[static_cast<std::size_t>(i)].GetTranslation().y(), 1e-6f);
    EXPECT_NEAR(p.z, 1.6f, 1e-4f);
    EXPECT_EQ(p.qx, 0.0f);
    EXPECT_EQ(p.qy, 0.0f);
    EXPECT_EQ(p.qz, 0.0f);
    EXPECT_EQ(p.qw, 1.0f);
  }
  for (std::size_t b = sizeof(HumanPoses); b < sizeof buffer; ++b) ASSERT_EQ(buffer[b], 0xab) << b;
}

TEST_F(HumanDetectionTest, DebugDumpsTheAnnotatedFrame) {
  Init();
  Frame(1234, {{{280, 320}}});
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().extension() == ".jpg") names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"detection_0000001234000000_0.jpg"});
}

TEST_F(HumanDetectionTest, SetUpFailures) {
  detector_ = std::make_unique<HumanDetection>([this] { return std::make_unique<ScriptedModel>(&script_, &throws_); });
  EXPECT_FALSE(detector_->Initialize(YAML::Load(Document(dir_.path().string(), "human_detector_type: elsewhere\n"))));
  EXPECT_TRUE(log_.contains(
      "[critical] [Ombrivance::Algorithms::HumanDetection::Initialize] Didn't supply human detector configuration"));
  EXPECT_FALSE(detector_->Initialize(YAML::Load(Document(dir_.path().string(), "human_detector_yolov8: {refuse: 1}\n"))));
  EXPECT_TRUE(log_.containsSubstring("Couldn't initialize human keypoint detector"));
  EXPECT_FALSE(detector_->Initialize(YAML::Load(Document(dir_.path().string(), "multi_object_tracker: []\n"))));
  EXPECT_TRUE(log_.containsSubstring("Didn't supply multi-object tracker configuration"));
  EXPECT_GE(log_.countSubstring("Backtrace Start"), 3u);
  EXPECT_THROW(detector_->Initialize(YAML::Load("debug: true\n")), YAML::Exception);  // dump_folder and the rest
  EXPECT_TRUE(detector_->GetHumanPoses().empty());
}
