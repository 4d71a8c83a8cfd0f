#include "localization/rotation_localization/ransac/reprojection_ransac/reprojection_ransac.h"

#include <cmath>
#include <limits>

#include <Eigen/QR>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace YAML {

bool convert<Ombrivance::Geometry::RANSACRotationPoseEstimation::RANSACParams>::decode(
    const Node& node, Ombrivance::Geometry::RANSACRotationPoseEstimation::RANSACParams& rhs) {
  for (const char* key : {"ransac_min_sample_points", "ransac_max_iterations", "residual_inlier_threshold_pixels",
                          "ransac_min_validation_points", "random_seed"}) {
    if (!node[key].IsDefined()) return false;
  }
  DecodeValue(rhs.ransac_min_sample_points, node, "ransac_min_sample_points");
  DecodeValue(rhs.ransac_max_iterations, node, "ransac_max_iterations");
  DecodeValue(rhs.residual_inlier_threshold_pixels, node, "residual_inlier_threshold_pixels");
  DecodeValue(rhs.ransac_min_validation_points, node, "ransac_min_validation_points");
  DecodeValue(rhs.random_seed, node, "random_seed");
  return true;
}

}  // namespace YAML

namespace Ombrivance::Geometry {

namespace {

Eigen::Vector3f SolveRows(const Eigen::Matrix<float, Eigen::Dynamic, 3>& a, const Eigen::VectorXf& b,
                          const std::vector<int>& rows) {
  Eigen::MatrixXf as(static_cast<Eigen::Index>(rows.size()), 3);
  Eigen::VectorXf bs(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    as.row(static_cast<Eigen::Index>(i)) = a.row(rows[i]);
    bs(static_cast<Eigen::Index>(i)) = b(rows[i]);
  }
  return Eigen::ColPivHouseholderQR<Eigen::MatrixXf>(as).solve(bs);
}

std::vector<cv::Point3f> ModelPointsAt(const std::vector<Eigen::Vector3f>& points, const int* first, std::size_t n) {
  std::vector<cv::Point3f> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3f& p = points[static_cast<std::size_t>(first[i])];
    out.emplace_back(p.x(), p.y(), p.z());
  }
  return out;
}

}  // namespace

ReprojectionRANSAC::ReprojectionRANSAC(std::shared_ptr<ICamCalibrationInterface> calibration)
    : calibration_(std::move(calibration)) {}

bool ReprojectionRANSAC::Initialize(const YAML::Node& config) {
  params_ = config.as<RANSACParams>();
  OMB_LOG_INFO("Initializing with RANSAC params: max iter: {}, inlier threshold: {}, min number of inliers: {}",
               params_.ransac_max_iterations, params_.residual_inlier_threshold_pixels,
               params_.ransac_min_sample_points);
  generator_.seed(static_cast<std::uint32_t>(params_.random_seed));
  return true;
}

std::optional<RANSACRotationPoseEstimation::Result> ReprojectionRANSAC::Estimate(const Input& input) {
  const auto& a = *input.A;
  const auto& b = *input.b;
  const auto& image = *input.image_points;
  const auto& model = *input.model_points;
  const Eigen::Quaternionf& rotation = *input.rotation;
  const std::size_t n = model.size();
  const std::size_t c = params_.ransac_min_sample_points;
  // Every pair needs its partner and its three rows, and a sample needs c pairs.
  if (image.size() != n || static_cast<std::size_t>(a.rows()) != 3 * n || static_cast<std::size_t>(b.size()) != 3 * n ||
      n < c) {
    return std::nullopt;
  }

  constexpr float kNoScore = std::numeric_limits<float>::max();
  bestRmsError_ = kNoScore;
  std::vector<int> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);

  std::vector<int> rows;
  std::vector<int> points;
  std::vector<cv::Point2f> observed;
  for (std::uint32_t iteration = 0; iteration < params_.ransac_max_iterations; ++iteration) {
    ShuffleIndices(order, generator_);
    rows.clear();
    for (int p : order) {
      rows.push_back(3 * p);
      rows.push_back(3 * p + 1);
      rows.push_back(3 * p + 2);
    }
    points.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(c));
    std::vector<int> candidateRows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(3 * c));
    const Eigen::Vector3f sampleT = SolveRows(a, b, candidateRows);

    const std::size_t validationCount = n - c;
    if (validationCount < params_.ransac_min_validation_points) continue;
    const int* validation = order.data() + c;
    const ProjectionResult projected =
        calibration_->ProjectPoints(ModelPointsAt(model, validation, validationCount), Pose(sampleT, rotation), false);
    std::uint32_t j = 0;
    for (std::size_t v = 0; v < validationCount; ++v) {
      const Eigen::Vector2f& seen = image[static_cast<std::size_t>(validation[v])];
      const float dx = projected.points[v].x - seen.x();
      const float dy = projected.points[v].y - seen.y();
      if (std::sqrt(dx * dx + dy * dy) < params_.residual_inlier_threshold_pixels) {
        const int p = validation[v];
        points.push_back(p);
        candidateRows.push_back(3 * p);
        candidateRows.push_back(3 * p + 1);
        candidateRows.push_back(3 * p + 2);
        ++j;
      }
    }
    if (j < params_.ransac_min_validation_points) continue;

    const Eigen::Vector3f refitT = SolveRows(a, b, candidateRows);
    observed.clear();
    for (int p : points) observed.emplace_back(image[static_cast<std::size_t>(p)].x(), image[static_cast<std::size_t>(p)].y());
    const float score = ComputeRmsReprojectionError(ModelPointsAt(model, points.data(), points.size()), observed,
                                                    calibration_, Pose(refitT, rotation));
    if (score < bestRmsError_) {
      bestRmsError_ = score;
      bestTranslation_ = refitT;
      bestInliers_ = points;
    }
  }
  if (bestRmsError_ == kNoScore) return std::nullopt;
  return Result{bestInliers_, bestRmsError_, bestTranslation_};
}

}  // namespace Ombrivance::Geometry
