// Finds the people around the user in the left camera image, places each in the world from a few
// body keypoints and one known body measure, and follows them with the multi-object tracker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "algorithms/multi_object_tracker/multi_object_tracker.h"
#include "dnn_framework/yolov8/yolo_interfaces.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "localization/object_localization.h"
#include "pipeline/cv_pipeline/cv_data.h"
#include "pipeline/cv_pipeline/cv_subscription.h"

namespace Ombrivance::Algorithms {

class HumanDetection {
 public:
  struct Config {
    float ear_distance_meters = 0.16f;
    bool use_shoulder_center = false;
    std::string dump_folder;
    bool debug = false;
    float filter_by_distance_threshold_meters = 2.5f;
    float keypoint_confidence_threshold = 0.25f;
  };
  using ModelFactory = std::function<std::unique_ptr<Ombrivance::Dnn::IYoloV8PoseInterface>()>;

  HumanDetection();
  // A pose model made elsewhere (tests, benchmarks).
  explicit HumanDetection(ModelFactory factory);
  virtual ~HumanDetection();
  HumanDetection(const HumanDetection&) = delete;
  HumanDetection& operator=(const HumanDetection&) = delete;
  virtual bool IsAvailable() { return true; }

  // Runs before the handle is subscribed (or after it left): it replaces what frames read.
  bool Initialize(const YAML::Node& config);
  // One frame on the pipeline's worker; always true, whatever fails inside is logged.
  bool HandleCVData(const ProcessingPipeline::CVData& data);
  void UpdateTracker(const std::vector<Geometry::ObjectLocalization>& localizations,
                     const std::vector<DetectionBox>& boxes, const ProcessingPipeline::CVData& data);
  // Every track the tracker holds, most confident first; equal confidences in ascending track id.
  std::vector<Geometry::Pose> GetHumanPoses();

  // The world position of one person's keypoints (undistorted pixels), or nothing when the
  // reference distance is not positive or the result is not finite.
  std::optional<Eigen::Vector3f> Locate(const std::vector<cv::Point2f>& keypoints, const Eigen::Matrix3f& K,
                                        const Geometry::Pose& cameraInWorld) const;

  const Config& GetConfig() const { return config_; }
  const std::vector<int>& RequiredKeypoints() const { return requiredKeypoints_; }

 private:
  void HandleFrame(const ProcessingPipeline::CVData& data);

  ModelFactory factory_;
  std::unique_ptr<Ombrivance::Dnn::IYoloV8PoseInterface> keypointDetector_;
  std::shared_ptr<Geometry::VidorCameraCalibration> calibration_;
  std::unique_ptr<MultiObjectTracker> tracker_;
  std::mutex mutex_;  // the tracker
  std::vector<int> requiredKeypoints_{0, 3, 4};
  Config config_;

 public:
  // The exports' subscription of this detector to the camera pipeline; last, so that it ends
  // before anything a frame reads goes (the destructor ends it first).
  ProcessingPipeline::CVSubscription subscribed;
};

}  // namespace Ombrivance::Algorithms

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::HumanDetection::Config> {
  static bool decode(const Node& node, Ombrivance::Algorithms::HumanDetection::Config& out);
};
}  // namespace YAML
