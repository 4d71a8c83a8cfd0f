// Feeds arbitrary keypoint detections (any length, any floats) through keypoint localization with
// PnP or known-rotation RANSAC, then into the tracker and the motion detector: no crash, nothing
// read past the detection (ASan checks the reads), and no non-finite position in a track.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "algorithms/motion_detector/motion_detector.h"
#include "algorithms/multi_object_tracker/multi_object_tracker.h"
#include "config/default_config.h"
#include "geometry/calibration/cam_calibration/pinhole_calibration.h"
#include "localization/keypoints_localization/keypoints_localization.h"
#include "logger/logger.h"
#include "models/screen/screen_model.h"

using namespace Ombrivance;

namespace {

struct World {
  std::shared_ptr<Models::PatternScreen> screen = std::make_shared<Models::PatternScreen>(0.312f, 0.195f);
  std::shared_ptr<Geometry::VidorCameraCalibration> stereo;
  Geometry::KeypointsLocalization pnp;
  Geometry::KeypointsLocalization rotation;
  Algorithms::MultiObjectTracker::Params trackerParams;
  YAML::Node motion;

  World() {
    screen->ComputeKeypoints();
    Eigen::Matrix3f k;
    k << 500.0f, 0.0f, 320.0f, 0.0f, 500.0f, 240.0f, 0.0f, 0.0f, 1.0f;
    auto camera = std::make_shared<Geometry::PinholeCalibration>(k, std::vector<float>(5, 0.0f), 640, 480);
    stereo = std::make_shared<Geometry::VidorCameraCalibration>(camera, camera, Geometry::Pose::Identity(),
                                                                 Geometry::Pose::Identity());
    std::array<Eigen::Vector3f, 4> corners;
    std::copy(screen->GetCorners().begin(), screen->GetCorners().end(), corners.begin());
    const YAML::Node document = Config::GetDefaultConfig("screen_tracking_config.yaml");
    YAML::Node section = YAML::Clone(document["pose_estimation"]);
    pnp.Initialize(stereo, screen->GetKeypoints(), corners, section);
    section["pose_estimation_type"] = "rotation_based_pose_estimation";
    section["rotation_based_pose_estimation"] = YAML::Clone(
        Config::GetDefaultConfig("keyboard_tracking_config.yaml")["pose_estimation"]["rotation_based_pose_estimation"]);
    rotation.Initialize(stereo, screen->GetKeypoints(), corners, section);
    trackerParams = document["multi_object_tracker"].as<Algorithms::MultiObjectTracker::Params>();
    motion = YAML::Clone(document["motion_detector"]);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Header: estimator (even: PnP, odd: known rotation); then keypoints of three floats each.
  if (size < 1) return 0;
  World& world = TheWorld();
  const bool byRotation = (data[0] & 1) != 0;
  std::vector<Keypoint> keypoints((size - 1) / sizeof(Keypoint));
  if (!keypoints.empty()) std::memcpy(keypoints.data(), data + 1, keypoints.size() * sizeof(Keypoint));
  keypoints.shrink_to_fit();

  const Geometry::Pose prior(Eigen::Vector3f(0.0f, 0.0f, 0.6f), Eigen::Matrix3f::Identity());
  Geometry::KeypointsLocalization& localization = byRotation ? world.rotation : world.pnp;
  const std::vector<Geometry::ObjectLocalization> found =
      localization.Localize({keypoints}, {keypoints}, prior, std::nullopt);
  if (found.size() != 2) std::abort();

  Algorithms::MultiObjectTracker tracker;
  tracker.Initialize(world.trackerParams, world.stereo, world.screen, nullptr);
  Algorithms::MotionDetector motion;
  motion.Initialize(world.motion);
  std::uint64_t t = 1'000'000'000;
  for (int frame = 0; frame < 3; ++frame, t += 33'000'000) {
    tracker.Predict(t);
    std::vector<Geometry::ObjectLocalization> located = found;
    for (auto& l : located) l.timestamp_ns = t;
    tracker.Update(located, {Math::Utils::Rect(keypoints.empty() ? 0.0f : keypoints[0].x, 10.0f, 100.0f, 50.0f)}, {},
                   found[0].pose.GetQuaternion(), Geometry::Pose::Identity(), false);
    for (const auto& track : tracker.GetTracks())
      if (!track.GetPosition().allFinite()) std::abort();
    motion.Update(found[0].pose, t);
  }
  return 0;
}
