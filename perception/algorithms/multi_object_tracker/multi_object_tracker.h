// Follows the detected objects over frames, one track each, in the world frame.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "algorithms/multi_object_tracker/single_object_track.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/pose.h"
#include "localization/object_localization.h"
#include "math/utils/math_utils.h"
#include "models/object_model.h"

namespace Ombrivance::KeyboardTracking {
class SensorTracker;
}

namespace Ombrivance::Algorithms {

// A box in image pixels (x, y, width, height).
using DetectionBox = Math::Utils::Rect;

struct ProjectedBoxes {
  DetectionBox left_box;
  bool left_valid = false;
  DetectionBox right_box;
  bool right_valid = false;
};

// The part of `box` inside a width x height image.
DetectionBox ClipBoxToImage(const DetectionBox& box, float width, float height);

// The outline of `model` at `object_pose` (world frame) seen by each camera of a head at
// `head_pose`, clipped to the left camera's image size. A box is valid when more than
// `min_share_in_frame` of its area lies inside the image.
ProjectedBoxes ComputeProjectedBoxes(const Geometry::Pose& object_pose, const Geometry::Pose& head_pose,
                                     const Geometry::VidorCameraCalibration& calibration,
                                     const Models::ObjectModel& model, float min_share_in_frame);

// ComputeProjectedBoxes for many objects under one rotation seen from one head pose (one frame's
// tracks): what only the frame decides (the object's rotation matrix, the head's inverse, what each
// camera derives from the rotation) is made once, in Start, and each Project gives the boxes of
// ComputeProjectedBoxes for the object at that position, bit for bit.
class OutlineProjector {
 public:
  // `calibration` and `model` are used until the next Start; the object's translation is ignored.
  void Start(const Geometry::Pose& object_pose, const Geometry::Pose& head_pose,
             const Geometry::VidorCameraCalibration& calibration, const Models::ObjectModel& model,
             float min_share_in_frame);
  ProjectedBoxes Project(const Eigen::Vector3f& position);

 private:
  struct Camera {
    const Geometry::ICamCalibrationInterface* model = nullptr;
    Eigen::Matrix4f fromHead = Eigen::Matrix4f::Identity();
    Geometry::ProjectionRotation rotation;  // kept from frame to frame while the rotation holds
  };
  Geometry::Pose object_ = Geometry::Pose::Identity();
  Eigen::Matrix4f headInverse_ = Eigen::Matrix4f::Identity();
  std::array<Camera, 2> cameras_;  // left, right
  const std::vector<Eigen::Vector3f>* corners_ = nullptr;
  float width_ = 0.0f, height_ = 0.0f;  // the left camera's image
  float minShare_ = 0.0f;
};

// The score at or under the nominal distance from the head, falling linearly to score x
// min_factor at max_distance, and 0 beyond.
float WeightScoreByDistance(const Eigen::Vector3f& position, const Geometry::Pose& head_pose, float score,
                            float max_distance, float nominal_distance, float min_factor);

// Associates each frame's localizations of one kind of object with persistent tracks by 3D
// distance, and keeps one best track with hysteresis. Thread-safe.
class MultiObjectTracker {
 public:
  struct Params {
    float max_distance = 0.3f;  // metres
    float best_track_hysteresis = 0.2f;
    float bb_iou_threshold = 0.2f;
    float unconfirmed_time_sec = 0.033f;
    float object_tracker_bbox_min_percent_in_frame = 0.1f;
    SingleObjectTrack::Params single_track_params;
  };

  MultiObjectTracker() = default;

  // Any of the pointers may be empty; tracks and ids are kept.
  bool Initialize(const Params& params, std::shared_ptr<Geometry::VidorCameraCalibration> calibration,
                  std::shared_ptr<Models::ObjectModel> model,
                  std::shared_ptr<KeyboardTracking::SensorTracker> sensor_tracker);
  void Reset();
  // An older time than the last one is ignored.
  void Predict(std::uint64_t time_ns);
  // One frame: `rotation` places the model for the projected boxes (identity: no boxes). Rows of
  // the result are track ids, columns localization indices.
  Math::Utils::AssignmentResult Update(const std::vector<Geometry::ObjectLocalization>& localizations,
                                       const std::vector<DetectionBox>& left_boxes,
                                       const std::vector<DetectionBox>& right_boxes,
                                       const Eigen::Quaternionf& rotation, const Geometry::Pose& head_pose,
                                       bool is_static);
  std::optional<SingleObjectTrack> GetBestTrack() const;
  std::vector<SingleObjectTrack> GetTracks() const;
  void SetTracks(const std::vector<SingleObjectTrack>& tracks);
  Params GetParams() const;

 private:
  void MergeCloseTracks();
  void ChooseBestTrack();

  mutable std::mutex mutex_;
  Params params_;
  std::shared_ptr<Geometry::VidorCameraCalibration> calibration_;
  std::shared_ptr<KeyboardTracking::SensorTracker> sensorTracker_;
  std::map<std::uint64_t, SingleObjectTrack> tracks_;
  std::uint64_t lastPredictionNs_ = 0;
  std::int64_t bestTrackId_ = -1;
  std::shared_ptr<Models::ObjectModel> model_;
  std::uint64_t nextTrackId_ = 0;
  // One frame's working lists, by row or column; kept to reuse their storage.
  struct FrameLists {
    std::vector<std::uint64_t> ids;
    std::vector<SingleObjectTrack*> rows;
    std::vector<std::size_t> usable;
    std::vector<std::int64_t> confirmed, fresh, columns, kept;
    std::vector<ProjectedBoxes> boxes;
    Eigen::MatrixXf trackPositions, localizationPositions;  // by column
    OutlineProjector outlines;
  };
  FrameLists frame_;
};

}  // namespace Ombrivance::Algorithms

namespace YAML {
// Missing keys keep their built-in values (with a warning); missing or non-map
// `single_track_params` / `kalman_filter_params` throw.
template <>
struct convert<Ombrivance::Algorithms::MultiObjectTracker::Params> {
  static Node encode(const Ombrivance::Algorithms::MultiObjectTracker::Params& rhs);
  static bool decode(const Node& node, Ombrivance::Algorithms::MultiObjectTracker::Params& rhs);
};
}  // namespace YAML
