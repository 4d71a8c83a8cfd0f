// RANSAC by reprojection error, with draws that are the same on every platform.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "localization/rotation_localization/ransac/ransac_rotation_pose_estimation.h"

namespace Ombrivance::Geometry {

// A uniform draw from 0 .. bound - 1 out of a 32-bit generator, rejecting the outputs of the
// incomplete top bucket. Written out so that a seed gives the same draws on every platform.
template <typename Generator>
std::uint32_t DrawBelow(Generator& generator, std::uint32_t bound) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  for (;;) {
    const std::uint32_t x = static_cast<std::uint32_t>(generator());
    if (x / bound < kMax / bound || kMax % bound == bound - 1) return x % bound;
  }
}

// Fisher-Yates from the front: entry k swaps with a draw from 0 .. k.
template <typename Generator>
void ShuffleIndices(std::vector<int>& indices, Generator& generator) {
  if (indices.size() < 2) return;
  for (std::size_t k = 1; k < indices.size(); ++k) {
    const std::uint32_t r = DrawBelow(generator, static_cast<std::uint32_t>(k + 1));
    if (r != k) std::swap(indices[k], indices[r]);
  }
}

// Solves the translation on random samples of pairs, keeps the refit whose reprojection error
// over its agreeing pairs is lowest.
class ReprojectionRANSAC : public RANSACRotationPoseEstimation {
 public:
  explicit ReprojectionRANSAC(std::shared_ptr<ICamCalibrationInterface> calibration);
  bool Initialize(const YAML::Node& config) override;
  std::optional<Result> Estimate(const Input& input) override;

  const RANSACParams& GetParams() const { return params_; }

 private:
  std::shared_ptr<ICamCalibrationInterface> calibration_;
  std::vector<int> bestInliers_;
  float bestRmsError_ = 0.0f;
  Eigen::Vector3f bestTranslation_ = Eigen::Vector3f::Zero();
  RANSACParams params_;
  std::mt19937 generator_;  // default seed until Initialize reseeds it
};

}  // namespace Ombrivance::Geometry
