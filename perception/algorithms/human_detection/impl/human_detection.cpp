#include "algorithms/human_detection/impl/human_detection.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include <opencv2/core.hpp>

#include "config/default_config.h"
#include "dnn_framework/yolov8/yolov8_pose_factory.h"
#include "geometry/debug_drawing/debug_drawing.h"
#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms {

namespace {


constexpr std::size_t kKeypointsRead = 7;  // nose, eyes, ears, shoulders

}  // namespace

HumanDetection::HumanDetection() : HumanDetection([] { return Dnn::Yolov8PoseFactory::Instantiate(); }) {}

HumanDetection::HumanDetection(ModelFactory factory) : factory_(std::move(factory)) {}

HumanDetection::~HumanDetection() {
  subscribed.reset();
  OMB_LOG_INFO("Human detection is done!");
}

bool HumanDetection::Initialize(const YAML::Node& clientConfig) {
  YAML::Node config = YAML::MergeNodes(Ombrivance::Config::GetDefaultConfig("human_detection_config.yaml"), clientConfig);
  if (!config.IsDefined()) throw YAML::InvalidNode("human_detection_config.yaml");
  const YAML::Node& read = config;
  config_ = read.as<Config>();
  OMB_LOG_INFO("Initializing HumanDetection with config:\n{}", YAML::Dump(config));

  const std::string type = read["human_detector_type"].as<std::string>();
  const bool haveBlock = read[type].IsDefined();
  const std::string nativeLibraryDir = read["native_library_dir"].as<std::string>();
  if (haveBlock) {
    YAML::Node block = config[type];
    if (read["human_detection_dnn_file_path"].IsDefined()) block["dnn_file_path"] = config["human_detection_dnn_file_path"];
    block["snpe_config"]["native_library_dir"] = YAML::Text(nativeLibraryDir);
  }
  YAML::SaveConfigToFile(config, config_.dump_folder + "/human_detection_config.yaml", {});
  if (!haveBlock) {
    OMB_LOG_CRITICAL("Didn't supply human detector configuration");
    return false;
  }
  YAML::Node block = config[type];
  keypointDetector_ = factory_();
  const std::string logs = config_.dump_folder + "/human_detector_logs";
  block["log_dir_path"] = YAML::Text(logs);
  std::filesystem::create_directories(Utils::FsPathOf(logs));
  if (!keypointDetector_ || !keypointDetector_->Initialize(block)) {
    OMB_LOG_CRITICAL("Couldn't initialize human keypoint detector");
    return false;
  }
  if (config_.use_shoulder_center) {
    OMB_LOG_INFO("Using shoulder center for human pose estimation");
    requiredKeypoints_ = {0, 5, 6};
  } else {
    OMB_LOG_INFO("Using head center for human pose estimation");
    requiredKeypoints_ = {0, 3, 4};
  }
  calibration_ = std::make_shared<Geometry::VidorCameraCalibration>(
      read["vidor_camera_calibration"].as<Geometry::VidorCameraCalibration>());
  const auto left = calibration_->GetLeftCamCalibration();
  OMB_LOG_INFO("Camera calibration type:{}",
               left ? Geometry::ProjectionModelEnumName(left->GetProjectionModel()) : std::string());

  const YAML::Node tracker = read["multi_object_tracker"];
  // A tracker section that is not a map configures nothing.
  if (!tracker.IsDefined() || !tracker.IsMap()) {
    OMB_LOG_CRITICAL("Didn't supply multi-object tracker configuration");
    return false;
  }
  const auto params = tracker.as<MultiObjectTracker::Params>();
  auto made = std::make_unique<MultiObjectTracker>();
  if (!made->Initialize(params, calibration_, nullptr, nullptr)) {
    OMB_LOG_CRITICAL("Couldn't initialize multi object tracker");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tracker_ = std::move(made);
  return true;
}

bool HumanDetection::HandleCVData(const ProcessingPipeline::CVData& data) {
  // The pipeline's worker must survive whatever one frame does.
  try {
    HandleFrame(data);
  } catch (const cv::Exception& e) {
    OMB_LOG_CRITICAL("OpenCV error in HandleCVData: {}", e.what());
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error in HandleCVData: {}", e.what());
  } catch (...) {
    OMB_LOG_CRITICAL("Unknown error in HandleCVData");
  }
  return true;
}

std::optional<Eigen::Vector3f> HumanDetection::Locate(const std::vector<cv::Point2f>& p, const Eigen::Matrix3f& K,
                                                      const Geometry::Pose& cameraInWorld) const {
  if (p.size() < kKeypointsRead) return std::nullopt;
  float d = 0.0f;
  float f = 0.0f;
  if (config_.use_shoulder_center) {
    const cv::Point2f center = (p[5] + p[6]) * 0.5f;
    d = static_cast<float>(cv::norm(center - p[0]));
    f = (K(0, 0) + K(1, 1)) / 2.0f;
  } else {
    d = static_cast<float>(cv::norm(p[3] - p[4]));
    f = K(0, 0);
  }
  // A zero (or broken) reference length gives no depth.
  if (!(d > 0.0f)) return std::nullopt;
  const float depth = config_.ear_distance_meters * f / d;
  const Eigen::Vector3f world = Geometry::UnprojectPixel(p[0].x, p[0].y, depth, K, cameraInWorld.GetMatrix());
  if (!world.allFinite()) return std::nullopt;
  return world;
}

void HumanDetection::HandleFrame(const ProcessingPipeline::CVData& data) {
  if (!keypointDetector_ || !calibration_) return;
  const std::vector<PoseResult> results = keypointDetector_->DetectPoses({data.left_image.clone()}, data.timestamp_ns);
  const PoseResult none;
  const PoseResult& frame = results.empty() ? none : results.front();
  if (config_.debug) {
    Utils::DebugDrawing::DumpDetectionsFrame(data.left_image, frame, config_.dump_folder, data.timestamp_ns, 0);
  }
  if (frame.detections.empty()) {
    UpdateTracker({}, {}, data);
    return;
  }
  const auto camera = calibration_->GetLeftCamCalibration();
  const Eigen::Matrix3f K = camera->GetIntrinsics();
  const Geometry::Pose cameraInWorld = data.head_pose * calibration_->GetLeftExtrinsics();
  const Eigen::Vector3f head = data.head_pose.GetTranslation();

  std::vector<DetectionBox> boxes;
  for (const auto& d : frame.detections) boxes.emplace_back(d.box.x, d.box.y, d.box.width, d.box.height);

  std::vector<Geometry::ObjectLocalization> localizations;
  for (const auto& keypoints : frame.keypoints) {
    // Fewer keypoints than the ones read: no localization, the box still counts.
    if (keypoints.size() < kKeypointsRead) continue;
    const bool confident = std::all_of(requiredKeypoints_.begin(), requiredKeypoints_.end(), [&](int i) {
      return !(keypoints[static_cast<std::size_t>(i)].confidence < config_.keypoint_confidence_threshold);
    });
    if (!confident) continue;
    std::vector<cv::Point2f> pixels;
    pixels.reserve(keypoints.size());
    for (const auto& k : keypoints) pixels.emplace_back(k.x, k.y);
    const auto position = Locate(camera->UndistortPoints(pixels, K), K, cameraInWorld);
    if (!position) continue;
    if ((*position - head).norm() > config_.filter_by_distance_threshold_meters) continue;
    Geometry::ObjectLocalization l;
    l.pose = Geometry::Pose(*position, Eigen::Matrix3f::Identity());
    l.timestamp_ns = data.timestamp_ns;
    l.score = 1.0f;
    localizations.push_back(l);
    if (config_.debug) OMB_LOG_INFO("Detected human pose: ({},{},{})", position->x(), position->y(), position->z());
  }
  UpdateTracker(localizations, boxes, data);
}

void HumanDetection::UpdateTracker(const std::vector<Geometry::ObjectLocalization>& localizations,
                                   const std::vector<DetectionBox>& boxes, const ProcessingPipeline::CVData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tracker_) return;
  tracker_->Update(localizations, boxes, {}, Eigen::Quaternionf::Identity(), data.head_pose, false);
  tracker_->Predict(data.timestamp_ns);
}

std::vector<Geometry::Pose> HumanDetection::GetHumanPoses() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Geometry::Pose> poses;
  // Tracks age with frames only (a frame without people steps them too): however long the next
  // frame takes, the people the tracker holds are reported.
  if (!tracker_) return poses;
  std::vector<SingleObjectTrack> tracks = tracker_->GetTracks();
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const SingleObjectTrack& a, const SingleObjectTrack& b) { return a.GetConfidence() > b.GetConfidence(); });
  poses.reserve(tracks.size());
  for (const auto& t : tracks) poses.emplace_back(t.GetPosition(), Eigen::Quaternionf::Identity());
  return poses;
}

}  // namespace Ombrivance::Algorithms

namespace YAML {
// Every key is required: the first one missing fails the whole record.
bool convert<Ombrivance::Algorithms::HumanDetection::Config>::decode(
    const Node& node, Ombrivance::Algorithms::HumanDetection::Config& out) {
  return DecodeValue(out.ear_distance_meters, node, "ear_distance_meters") &&
         DecodeValue(out.use_shoulder_center, node, "use_shoulder_center") &&
         DecodeValue(out.dump_folder, node, "dump_folder") && DecodeValue(out.debug, node, "debug") &&
         DecodeValue(out.filter_by_distance_threshold_meters, node, "filter_by_distance_threshold_meters") &&
         DecodeValue(out.keypoint_confidence_threshold, node, "keypoint_confidence_threshold");
}
}  // namespace YAML
