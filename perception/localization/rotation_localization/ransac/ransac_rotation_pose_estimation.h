// The RANSAC translation estimator for a known rotation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

namespace Ombrivance::Geometry {

// Robust translation of an object whose rotation in the camera is known, from the linear
// system A·t = b of its point pairs (three rows per pair).
class RANSACRotationPoseEstimation {
 public:
  struct RANSACParams {
    std::uint32_t ransac_min_sample_points = 3;
    std::uint32_t ransac_max_iterations = 100;
    float residual_inlier_threshold_pixels = 10.0f;
    std::uint32_t ransac_min_validation_points = 3;
    std::int32_t random_seed = 0;
  };

  struct Input {
    const Eigen::Matrix<float, Eigen::Dynamic, 3>* A = nullptr;
    const Eigen::VectorXf* b = nullptr;
    const std::vector<Eigen::Vector2f>* image_points = nullptr;  // raw pixels
    const std::vector<Eigen::Vector3f>* model_points = nullptr;
    const Eigen::Quaternionf* rotation = nullptr;  // object in camera
  };

  struct Result {
    std::vector<int> inliers;  // the sample first, then the validation inliers
    float rms_error = 0.0f;    // pixels, over the inliers
    Eigen::Vector3f translation = Eigen::Vector3f::Zero();
  };

  virtual ~RANSACRotationPoseEstimation() = default;
  // `config` is the "ransac_params" section.
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual std::optional<Result> Estimate(const Input& input) = 0;
};

}  // namespace Ombrivance::Geometry

namespace YAML {
// Converts only when all five keys are present.
template <>
struct convert<Ombrivance::Geometry::RANSACRotationPoseEstimation::RANSACParams> {
  static bool decode(const Node& node, Ombrivance::Geometry::RANSACRotationPoseEstimation::RANSACParams& rhs);
};
}  // namespace YAML
