// Finds the laptop's own screen in the left headset camera image while still-card shows the
// tracking pattern on it, and publishes the screen's pose in the head tracker's world frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "algorithms/motion_detector/motion_detector.h"
#include "algorithms/multi_object_tracker/multi_object_tracker.h"
#include "dnn_framework/yolov8/yolo_interfaces.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/pose.h"
#include "localization/keypoints_localization/keypoints_localization.h"
#include "models/object_model.h"
#include "pipeline/cv_pipeline/cv_data.h"
#include "pipeline/cv_pipeline/cv_subscription.h"
#include "tools/brightness_control_by_camera/brightness_control_by_camera.h"
#include "utils/process_utils/process_wrapper.h"

namespace Ombrivance::Algorithms {

class ScreenTracking {
 public:
  struct Config {
    // Network-sized input preparation of the left image.
    struct ImagePreprocess {
      bool enabled = false;
      bool flip_vertical = false;
      std::int32_t debayer_code = -1;  // an OpenCV colour conversion; negative: none
      bool rotate_to_portrait = false;
      std::int32_t dnn_width = 480;
      std::int32_t dnn_height = 640;
      std::int32_t pad_value = 114;
    };

    std::string dump_folder;
    bool debug = false;
    bool collect_kpi = false;
    std::string session_name = "default";
    float min_localization_score_static = 0;
    float min_localization_score_moving = 0;
    float max_distance_to_screen_m = 0;
    float nominal_distance_to_screen_m = 0;
    float time_to_decrease_fps_milli = 0;
    float fps_for_static = 0;
    float fps_for_moving = 0;
    std::atomic<float> radial_distortion_threshold{0};
    ImagePreprocess image_preprocess;

    Config() = default;
    Config(const Config& other);
    Config& operator=(const Config& other);
  };

  // What the client's screen-pose record is made of.
  struct ScreenPoseSnapshot {
    Geometry::Pose pose = Geometry::Pose::Identity();  // world frame, camera axes
    float confidence = 0;
    std::uint64_t timestamp_ns = 0;
    float heading_motion_deg = 0;
    float position_motion_m = 0;
    std::int32_t is_static = 0;
    std::int32_t target_fps = 0;
  };

  ScreenTracking();
  virtual ~ScreenTracking();
  ScreenTracking(const ScreenTracking&) = delete;
  ScreenTracking& operator=(const ScreenTracking&) = delete;

  virtual bool IsAlive() { return true; }

  bool Initialize(const YAML::Node& config);
  void Start();
  void Stop();
  bool HandleCVData(const ProcessingPipeline::CVData& data);
  ScreenPoseSnapshot GetScreenPose() const;
  void SetAPMode(bool on);
  void SetConfidence(float value);
  bool SetMotionDetectorParams(const YAML::Node& node);
  void SetRadialDistortionThreshold(float value) { config_.radial_distortion_threshold.store(value); }

  bool IsInitialized() const { return initialized_.load(); }
  const Config& GetConfig() const { return config_; }
  // The export layer's subscription to the camera pipeline; the destructor ends it first.
  ProcessingPipeline::CVSubscription& Subscription() { return subscription_; }

  // Confidence 0 for keypoints whose normalised radius (v divided by max(aspect, 1)) is beyond the threshold.
  static void FilterKeypointsByRadialDistortion(std::vector<Keypoint>& keypoints, const Eigen::Matrix3f& k,
                                                float aspect_ratio, float threshold);
  // The detector's input for `image`, and the factor s and rotation to map its results back.
  struct Prepared {
    cv::Mat canvas;
    float scale = 1.0f;
    bool rotated = false;
    int rotated_width = 0;
  };
  static Prepared PrepareImage(const cv::Mat& image, const Config::ImagePreprocess& p);
  static void MapBack(PoseResult& result, const Prepared& prepared);

 private:
  bool InitializeSteps(const YAML::Node& client);
  bool ProcessFrame(const ProcessingPipeline::CVData& data);
  void UpdateTracker(const std::vector<Geometry::ObjectLocalization>& localizations,
                     const ProcessingPipeline::CVData& data, const std::vector<DetectionBox>& boxes);

  std::unique_ptr<Ombrivance::Dnn::IYoloV8PoseInterface> screen_detector_;
  std::shared_ptr<Geometry::VidorCameraCalibration> camera_calibration_;
  std::unique_ptr<Geometry::KeypointsLocalization> keypoints_localization_;
  std::unique_ptr<MultiObjectTracker> multi_object_tracker_;
  std::unique_ptr<MotionDetector> motion_detector_;
  std::unique_ptr<Tools::BrightnessControlByCamera> brightness_control_;
  std::shared_ptr<Models::ObjectModel> screen_model_;
  std::unique_ptr<Utils::ProcessWrapper> display_image_process_;
  std::atomic<std::uint64_t> last_frame_timestamp_ns_{0};
  std::atomic<bool> ap_mode_{false};
  Geometry::Pose screen_pose_ = Geometry::Pose::Identity();
  float min_localization_score_ = 0;
  float confidence_ = 0;
  float target_fps_ = 30;
  float aspect_ratio_ = 1;
  mutable std::mutex pose_mutex_;
  Config config_;

  std::atomic<bool> initialized_{false};
  std::atomic<std::int64_t> last_refusal_log_ns_{-1};
  ProcessingPipeline::CVSubscription subscription_;
};

}  // namespace Ombrivance::Algorithms

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::ScreenTracking::Config::ImagePreprocess> {
  // Every key has a default.
  static bool decode(const Node& node, Ombrivance::Algorithms::ScreenTracking::Config::ImagePreprocess& out);
};
template <>
struct convert<Ombrivance::Algorithms::ScreenTracking::Config> {
  // `dump_folder`, `debug` and the eight floats are required.
  static bool decode(const Node& node, Ombrivance::Algorithms::ScreenTracking::Config& out);
};
}  // namespace YAML
