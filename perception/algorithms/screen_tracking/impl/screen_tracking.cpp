#include "algorithms/screen_tracking/impl/screen_tracking.h"

#include <cmath>
#include <filesystem>
#include <span>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "algorithms/kpi/kpi_writers.h"
#include "config/default_config.h"
#include "dnn_framework/utils/detector_runtime_config.h"
#include "dnn_framework/yolov8/yolov8_pose_factory.h"
#include "logger/logger.h"
#include "models/screen/screen_model.h"
#include "utils/file_utils/native_path.h"
#include "utils/system_utils/system_utils.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"
#include "w32/clock.h"

namespace YAML {

using Ombrivance::Algorithms::ScreenTracking;

bool convert<ScreenTracking::Config::ImagePreprocess>::decode(const Node& node,
                                                               ScreenTracking::Config::ImagePreprocess& out) {
  ScreenTracking::Config::ImagePreprocess p;
  DecodeValue(p.enabled, node, "enabled", std::optional<bool>(false));
  DecodeValue(p.flip_vertical, node, "flip_vertical", std::optional<bool>(false));
  DecodeValue(p.debayer_code, node, "debayer_code", std::optional<std::int32_t>(-1));
  DecodeValue(p.rotate_to_portrait, node, "rotate_to_portrait", std::optional<bool>(false));
  DecodeValue(p.dnn_width, node, "dnn_width", std::optional<std::int32_t>(480));
  DecodeValue(p.dnn_height, node, "dnn_height", std::optional<std::int32_t>(640));
  DecodeValue(p.pad_value, node, "pad_value", std::optional<std::int32_t>(114));
  out = p;
  return true;
}

bool convert<ScreenTracking::Config>::decode(const Node& node, ScreenTracking::Config& out) {
  ScreenTracking::Config c;
  float radial = 0;
  const bool ok =
      DecodeValue(c.collect_kpi, node, "collect_kpi", std::optional<bool>(false)) &&
      DecodeValue(c.session_name, node, "session_name", std::optional<std::string>("RealTime")) &&
      DecodeValue(c.dump_folder, node, "dump_folder") && DecodeValue(c.debug, node, "debug") &&
      DecodeValue(c.min_localization_score_static, node, "min_localization_score_static") &&
      DecodeValue(c.min_localization_score_moving, node, "min_localization_score_moving") &&
      DecodeValue(c.max_distance_to_screen_m, node, "max_distance_to_screen_m") &&
      DecodeValue(c.nominal_distance_to_screen_m, node, "nominal_distance_to_screen_m") &&
      DecodeValue(c.time_to_decrease_fps_milli, node, "time_to_decrease_fps_milli") &&
      DecodeValue(c.fps_for_static, node, "fps_for_static") && DecodeValue(c.fps_for_moving, node, "fps_for_moving") &&
      DecodeValue(radial, node, "radial_distortion_threshold") &&
      DecodeValue(c.image_preprocess, node, "image_preprocess",
                  std::optional<ScreenTracking::Config::ImagePreprocess>(ScreenTracking::Config::ImagePreprocess{}));
  if (!ok) return false;
  c.radial_distortion_threshold.store(radial);
  out = c;
  return true;
}

}  // namespace YAML

namespace Ombrivance::Algorithms {

namespace {
constexpr std::int64_t kRefusalLogIntervalNs = 10'000'000'000;  // one line per 10 s at most

std::int64_t NowNs() { return w32::steady_clock::now().time_since_epoch().count(); }

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
}  // namespace

ScreenTracking::Config::Config(const Config& o) { *this = o; }

ScreenTracking::Config& ScreenTracking::Config::operator=(const Config& o) {
  if (this == &o) return *this;
  dump_folder = o.dump_folder;
  debug = o.debug;
  collect_kpi = o.collect_kpi;
  session_name = o.session_name;
  min_localization_score_static = o.min_localization_score_static;
  min_localization_score_moving = o.min_localization_score_moving;
  max_distance_to_screen_m = o.max_distance_to_screen_m;
  nominal_distance_to_screen_m = o.nominal_distance_to_screen_m;
  time_to_decrease_fps_milli = o.time_to_decrease_fps_milli;
  fps_for_static = o.fps_for_static;
  fps_for_moving = o.fps_for_moving;
  radial_distortion_threshold.store(o.radial_distortion_threshold.load());
  image_preprocess = o.image_preprocess;
  return *this;
}

ScreenTracking::ScreenTracking() = default;

ScreenTracking::~ScreenTracking() {
  // No frame reaches the members below once this returns.
  subscription_.reset();
  OMB_LOG_INFO("Screen tracking is done!");
  // Members go in reverse order: still-card's wrapper shuts the child down, brightness control stops.
  display_image_process_.reset();
  screen_model_.reset();
  brightness_control_.reset();
  motion_detector_.reset();
  multi_object_tracker_.reset();
  keypoints_localization_.reset();
  camera_calibration_.reset();
  screen_detector_.reset();
}

bool ScreenTracking::Initialize(const YAML::Node& config) {
  initialized_ = false;
  const bool ok = InitializeSteps(config);
  initialized_ = ok;
  return ok;
}

bool ScreenTracking::InitializeSteps(const YAML::Node& client) {
  cv::setNumThreads(1);
  YAML::Node merged = YAML::MergeNodes(Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml"), client);
  try {
    Dnn::ResolveModelRuntime(client, merged);
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("DNN model manager error: {}", e.what());
    return false;
  }
  try {
    config_ = merged.as<Config>();
    const auto detector_type = merged["screen_detector_type"].as<std::string>();
    YAML::Node section = merged[detector_type];
    if (!section.IsDefined() || !section) {
      OMB_LOG_CRITICAL("Didn't supply screen detector configuration");
      return false;
    }
    screen_detector_ = Dnn::Yolov8PoseFactory::Instantiate();
    if (!screen_detector_) {
      OMB_LOG_CRITICAL("Failed to instantiate screen detector");
      return false;
    }
    section["log_dir_path"] = YAML::Text(config_.dump_folder + "/screen_tracker_logs");
    Dnn::FillDetectorRuntimeSection(merged, section);

    // The folder first, so the saved copy reaches a new dump folder too.
    std::filesystem::create_directories(Utils::FsPathOf(config_.dump_folder + "/screen_tracker_logs"));
    YAML::SaveConfigToFile(merged, config_.dump_folder + "/screen_detection_config.yaml",
                           {"model_path", "weights_path", "is_encrypted", "log_dir_path", "dump_folder",
                            "display_image_args", "display_image_exe"});

    if (!screen_detector_->Initialize(section)) {
      OMB_LOG_CRITICAL("Couldn't initialize screen keypoint detector");
      return false;
    }

    camera_calibration_ = std::make_shared<Geometry::VidorCameraCalibration>(
        merged["vidor_camera_calibration"].as<Geometry::VidorCameraCalibration>());
    const auto left = camera_calibration_->GetLeftCamCalibration();
    if (!left) {
      OMB_LOG_CRITICAL("Couldn't initialize rig calibration");
      return false;
    }
    aspect_ratio_ = static_cast<float>(left->GetHeight()) / static_cast<float>(left->GetWidth());
    OMB_LOG_INFO("Camera calibration type:{}", Geometry::ProjectionModelEnumName(left->GetProjectionModel()));

    const YAML::Node tracker_node = merged["multi_object_tracker"];
    if (!tracker_node.IsDefined() || !tracker_node) {
      OMB_LOG_CRITICAL("Didn't supply multi-object tracker configuration");
      return false;
    }
    const auto tracker_params = tracker_node.as<MultiObjectTracker::Params>();
    multi_object_tracker_ = std::make_unique<MultiObjectTracker>();

    const YAML::Node model_node = merged["screen_model"];
    if (!model_node.IsDefined() || !model_node) {
      OMB_LOG_CRITICAL("Didn't supply screen model configuration");
      return false;
    }
    const auto height = model_node["screen_height_m"].as<float>();
    const auto width = model_node["screen_width_m"].as<float>();
    auto pattern = std::make_shared<Models::PatternScreen>(width, height);
    pattern->ComputeKeypoints();
    screen_model_ = pattern;

    if (!multi_object_tracker_->Initialize(tracker_params, camera_calibration_, screen_model_, nullptr)) {
      OMB_LOG_CRITICAL("Couldn't initialize multi object tracker");
      return false;
    }

    const YAML::Node pose_node = merged["pose_estimation"];
    if (!pose_node.IsDefined() || !pose_node) {
      OMB_LOG_CRITICAL("Didn't supply pose estimation configuration");
      return false;
    }
    keypoints_localization_ = std::make_unique<Geometry::KeypointsLocalization>();
    const auto& corners = screen_model_->GetCorners();
    std::array<Eigen::Vector3f, 4> outline{};
    for (std::size_t i = 0; i < 4 && i < corners.size(); ++i) outline[i] = corners[i];
    if (!keypoints_localization_->Initialize(camera_calibration_, screen_model_->GetKeypoints(), outline, pose_node)) {
      OMB_LOG_CRITICAL("Couldn't initialize hrnet pose estimation");
      return false;
    }

    if (merged["motion_detector"]["enabled"].as<bool>()) {
      motion_detector_ = std::make_unique<MotionDetector>();
      if (!motion_detector_->Initialize(merged["motion_detector"])) {
        OMB_LOG_CRITICAL("Couldn't initialize motion detector");
        return false;
      }
    }

    display_image_process_ = std::make_unique<Utils::ProcessWrapper>();
    Utils::ProcessWrapper::Config still_card;
    still_card.args = merged["display_image_process"]["display_image_args"].as<std::vector<std::string>>();
    still_card.exe = merged["display_image_process"]["display_image_exe"].as<std::string>();
    still_card.working_dir = FolderOf(Utils::GetDllPath());
    if (!display_image_process_->Initialize(still_card)) {
      OMB_LOG_CRITICAL("Couldn't initialize display image process");
      return false;
    }

    const YAML::Node brightness =
        Ombrivance::Config::GetDefaultConfig("brightness_control_config.yaml")["brightness_control_by_camera"];
    if (brightness.IsDefined() && brightness && brightness["enabled"].as<bool>()) {
      brightness_control_ = std::make_unique<Tools::BrightnessControlByCamera>();
      if (brightness_control_->Initialize(brightness)) return true;
      // A control whose configuration failed is never started.
      brightness_control_.reset();
      return false;
    }
    target_fps_ = config_.fps_for_moving;
    min_localization_score_ = config_.min_localization_score_moving;
    return true;
  } catch (const YAML::Exception& e) {
    OMB_LOG_CRITICAL("YAML configuration error: {}", e.what());
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Initialization failed: {}", e.what());
  } catch (...) {
    OMB_LOG_CRITICAL("Unknown error during initialization");
  }
  return false;
}

void ScreenTracking::Start() {
  std::lock_guard<std::mutex> lock(pose_mutex_);
  if (brightness_control_) brightness_control_->Start();
  confidence_ = 0;
  if (multi_object_tracker_) multi_object_tracker_->Reset();
  if (display_image_process_) display_image_process_->Start();
}

void ScreenTracking::Stop() {
  std::lock_guard<std::mutex> lock(pose_mutex_);
  if (display_image_process_) display_image_process_->Shutdown();
  if (brightness_control_) brightness_control_->Stop();
}

ScreenTracking::ScreenPoseSnapshot ScreenTracking::GetScreenPose() const {
  std::lock_guard<std::mutex> lock(pose_mutex_);
  ScreenPoseSnapshot s;
  s.pose = screen_pose_;
  s.confidence = confidence_;
  s.timestamp_ns = last_frame_timestamp_ns_.load();
  if (motion_detector_) {
    s.heading_motion_deg = motion_detector_->GetHeadingMotionDeg();
    s.position_motion_m = motion_detector_->GetPositionMotionM();
    s.is_static = motion_detector_->IsStatic() ? 1 : 0;
  }
  s.target_fps = static_cast<std::int32_t>(target_fps_);
  return s;
}

void ScreenTracking::SetAPMode(bool on) {
  ap_mode_.store(on);
  std::lock_guard<std::mutex> lock(pose_mutex_);
  if (multi_object_tracker_) multi_object_tracker_->Reset();
}

void ScreenTracking::SetConfidence(float value) {
  std::lock_guard<std::mutex> lock(pose_mutex_);
  config_.min_localization_score_moving = value;
}

bool ScreenTracking::SetMotionDetectorParams(const YAML::Node& node) {
  return motion_detector_ ? motion_detector_->Initialize(node) : false;
}

void ScreenTracking::FilterKeypointsByRadialDistortion(std::vector<Keypoint>& keypoints, const Eigen::Matrix3f& k,
                                                        float aspect_ratio, float threshold) {
  const float fx = k(0, 0), fy = k(1, 1), cx = k(0, 2), cy = k(1, 2);
  const float v_scale = std::max(aspect_ratio, 1.0f);
  for (auto& p : keypoints) {
    const float u = (p.x - cx) / fx;
    const float v = (p.y - cy) / fy / v_scale;
    if (std::sqrt(u * u + v * v) > threshold) p.confidence = 0;
  }
}

ScreenTracking::Prepared ScreenTracking::PrepareImage(const cv::Mat& image, const Config::ImagePreprocess& p) {
  Prepared out;
  cv::Mat work = image.clone();
  if (p.flip_vertical) cv::flip(work, work, 0);
  if (p.debayer_code >= 0) {
    cv::cvtColor(work, work, p.debayer_code);
    // The canvas is one grey channel; a colour result is brought back to grey first.
    if (work.channels() == 3) cv::cvtColor(work, work, cv::COLOR_BGR2GRAY);
    if (work.channels() == 4) cv::cvtColor(work, work, cv::COLOR_BGRA2GRAY);
  }
  const std::int32_t w = work.cols, h = work.rows;
  out.rotated = p.rotate_to_portrait && (p.dnn_width - p.dnn_height) * (w - h) < 0;
  float s = out.rotated ? std::max(static_cast<float>(h) / p.dnn_width, static_cast<float>(w) / p.dnn_height)
                        : std::max(static_cast<float>(w) / p.dnn_width, static_cast<float>(h) / p.dnn_height);
  if (s > 1.0f) {
    cv::resize(work, work, cv::Size(static_cast<int>(w / s), static_cast<int>(h / s)), 0, 0, cv::INTER_AREA);
  } else {
    s = 1.0f;
  }
  if (out.rotated) cv::rotate(work, work, cv::ROTATE_90_CLOCKWISE);
  out.scale = s;
  out.rotated_width = work.cols;
  out.canvas = cv::Mat(p.dnn_height, p.dnn_width, CV_8UC1, cv::Scalar(p.pad_value));
  const cv::Rect area(0, 0, std::min(work.cols, p.dnn_width), std::min(work.rows, p.dnn_height));
  work(area).copyTo(out.canvas(area));
  return out;
}

void ScreenTracking::MapBack(PoseResult& result, const Prepared& prepared) {
  const float s = prepared.scale;
  const auto map = [&](float x, float y) {
    return prepared.rotated ? cv::Point2f(y * s, (static_cast<float>(prepared.rotated_width) - 1 - x) * s)
                            : cv::Point2f(x * s, y * s);
  };
  for (auto& list : result.keypoints)
    for (auto& k : list) {
      const cv::Point2f p = map(k.x, k.y);
      k.x = p.x;
      k.y = p.y;
    }
  for (auto& d : result.detections) {
    const cv::Point2f a = map(d.box.x, d.box.y);
    const cv::Point2f b = map(d.box.x + d.box.width, d.box.y + d.box.height);
    d.box = cv::Rect2f(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
  }
}

bool ScreenTracking::HandleCVData(const ProcessingPipeline::CVData& data) {
  try {
    if (!initialized_.load()) {
      // A tracker whose initialisation failed has none of its parts: the frame is refused.
      const std::int64_t now = NowNs();
      const std::int64_t last = last_refusal_log_ns_.load();
      if (last < 0 || now - last >= kRefusalLogIntervalNs) {
        last_refusal_log_ns_ = now;
        OMB_LOG_ERROR("Screen tracker is not initialized, frames are ignored");
      }
      return false;
    }
    const double diff = static_cast<double>(data.timestamp_ns - last_frame_timestamp_ns_.load());
    if (1e9 / static_cast<double>(target_fps_) > diff) return true;
    return ProcessFrame(data);
  } catch (const cv::Exception& e) {
    OMB_LOG_CRITICAL("OpenCV error in HandleCVData: {}", e.what());
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error in HandleCVData: {}", e.what());
  } catch (...) {
    OMB_LOG_CRITICAL("Unknown error in HandleCVData");
  }
  return false;
}

bool ScreenTracking::ProcessFrame(const ProcessingPipeline::CVData& data) {
  std::vector<PoseResult> results;
  if (config_.image_preprocess.enabled) {
    const Prepared prepared = PrepareImage(data.left_image, config_.image_preprocess);
    results = screen_detector_->DetectPoses({prepared.canvas}, data.timestamp_ns);
    if (!results.empty()) MapBack(results.front(), prepared);
  } else {
    results = screen_detector_->DetectPoses({data.left_image}, data.timestamp_ns);
  }
  const PoseResult frame = results.empty() ? PoseResult{} : results.front();
  if (config_.collect_kpi)
    LogPoseDetectionsKpi(frame, data.timestamp_ns, static_cast<std::uint64_t>(data.frame_id), config_.session_name,
                         false, false);
  last_frame_timestamp_ns_.exchange(data.timestamp_ns);

  if (frame.detections.empty()) {
    UpdateTracker({}, data, {});
    return true;
  }
  std::vector<Keypoint> keypoints = frame.keypoints.empty() ? std::vector<Keypoint>{} : frame.keypoints.front();
  FilterKeypointsByRadialDistortion(keypoints, camera_calibration_->GetLeftCamCalibration()->GetIntrinsics(),
                                    aspect_ratio_, config_.radial_distortion_threshold.load());
  std::vector<Geometry::ObjectLocalization> localizations = keypoints_localization_->Localize(
      {Geometry::KeypointsDetection(keypoints.data(), keypoints.size())}, {}, std::nullopt, std::nullopt);
  for (auto& l : localizations) {
    l.pose = data.head_pose * l.pose;
    l.timestamp_ns = data.timestamp_ns;
    l.score = WeightScoreByDistance(l.pose.GetTranslation(), data.head_pose, l.score, config_.max_distance_to_screen_m,
                                    config_.nominal_distance_to_screen_m, min_localization_score_);
  }
  const cv::Rect2f& b = frame.detections.front().box;
  UpdateTracker(localizations, data, {DetectionBox{b.x, b.y, b.width, b.height}});
  return true;
}

void ScreenTracking::UpdateTracker(const std::vector<Geometry::ObjectLocalization>& localizations,
                                   const ProcessingPipeline::CVData& data, const std::vector<DetectionBox>& boxes) {
  std::lock_guard<std::mutex> lock(pose_mutex_);
  try {
    multi_object_tracker_->Predict(data.timestamp_ns);
    multi_object_tracker_->Update(localizations, boxes, {}, screen_pose_.GetQuaternion(), data.head_pose, false);
    const std::optional<SingleObjectTrack> best = multi_object_tracker_->GetBestTrack();
    if (!best) return;
    if (ap_mode_.load() || !motion_detector_) {
      screen_pose_ = best->GetPose();
      confidence_ = best->GetConfidence();
      target_fps_ = config_.fps_for_moving;
      min_localization_score_ = config_.min_localization_score_moving;
      return;
    }
    motion_detector_->Update(best->GetPose(), data.timestamp_ns);
    const double elapsed_ms =
        static_cast<double>(data.timestamp_ns - motion_detector_->GetLastMotionTimestampNs()) / 1e6;
    target_fps_ = elapsed_ms <= config_.time_to_decrease_fps_milli ? config_.fps_for_moving : config_.fps_for_static;
    const bool is_static = motion_detector_->IsStatic();
    min_localization_score_ = is_static ? config_.min_localization_score_static : config_.min_localization_score_moving;
    if (!is_static) screen_pose_ = best->GetPose();
    confidence_ = best->GetConfidence();
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error in UpdateTracker: {}", e.what());
  } catch (...) {
    OMB_LOG_CRITICAL("Unknown error in UpdateTracker");
  }
}

}  // namespace Ombrivance::Algorithms
