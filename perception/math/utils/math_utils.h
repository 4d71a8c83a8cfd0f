// Small numeric helpers: matrices from lists and files, kernels, distances, limits, assignment,
// IoU, softmax, quaternion integration and angles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core/types.hpp>

namespace Ombrivance::Math::Utils {

using MatrixU8 = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;
using Rect = cv::Rect_<float>;

struct AssignmentResult {
  std::vector<std::pair<std::int64_t, std::int64_t>> matches;  // (row index, column index)
  std::vector<std::int64_t> unmatched_rows;
  std::vector<std::int64_t> unmatched_cols;
  float total_cost = 0.0f;
};

// Munkres' method (the Hungarian method) on a rows x cols problem padded to a square.
class MunkresSolver {
 public:
  using CostFn = std::function<float(std::uint32_t, std::uint32_t)>;
  MunkresSolver(std::uint32_t rows, std::uint32_t cols, const CostFn& cost);
  // Starred pairs inside the rows x cols block, rows ascending, then columns ascending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Solve();

 private:
  float& Cost(std::size_t r, std::size_t c) { return cost_[r * n_ + c]; }
  std::uint8_t& Mark(std::size_t r, std::size_t c) { return mark_[r * n_ + c]; }
  bool FindUncoveredZero(std::size_t& r, std::size_t& c);
  std::ptrdiff_t StarInRow(std::size_t r);
  std::ptrdiff_t StarInCol(std::size_t c);
  std::ptrdiff_t PrimeInRow(std::size_t r);
  void Augment(std::size_t r, std::size_t c);
  void AdjustByMinimum();

  std::uint32_t rows_;
  std::uint32_t cols_;
  std::size_t n_;
  std::vector<float> cost_;
  std::vector<std::uint8_t> mark_;  // 0 none, 1 starred zero, 2 primed zero
  std::vector<bool> row_covered_;
  std::vector<bool> col_covered_;
};

Eigen::Matrix3f SetMatrix3FromVector(const std::vector<float>& values);
Eigen::Matrix4f SetMatrix4FromVector(const std::vector<float>& values);

MatrixU8 MakeGaussianKernel(std::int32_t fwhm, float size_factor);

// Column i of a (3 x N) against column j of b (3 x M): N x M Euclidean distances.
Eigen::MatrixXf ComputeDistanceMatrix(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b);

Eigen::MatrixXf ClampValues(const Eigen::MatrixXf& m, float low, float high);
Eigen::MatrixXf CapValues(const Eigen::MatrixXf& m, float limit);

std::vector<std::pair<std::uint32_t, std::uint32_t>> SolveMunkers(const Eigen::MatrixXf& cost);
void AssignByCost(const Eigen::MatrixXf& cost, const std::vector<std::int64_t>& rows,
                  const std::vector<std::int64_t>& cols, float max_cost, AssignmentResult& result);

Eigen::MatrixXf LoadCsvMatrix(const std::string& path);
Eigen::MatrixXf SoftmaxRows(const Eigen::MatrixXf& m);

Eigen::Quaternionf IntegrateQuaternion(const Eigen::Quaternionf& q, const Eigen::Vector3f& rate, float dt);

float ComputeIoU(const Rect& a, const Rect& b);
std::vector<float> ComputeIoUs(const Rect& a, const std::vector<Rect>& others);

float GetYawDegrees(const Eigen::Matrix3f& rotation);
float AngularDistanceDegrees(float a, float b);

}  // namespace Ombrivance::Math::Utils

namespace Ombrivance::Utils {

// element (r, c) = values[r * cols + c]; a list shorter than the matrix is refused.
void CopyRowMajorIntoMatrix(const std::vector<float>& values, Eigen::MatrixXf& matrix);
void LoadNpyIntoMatrix(const std::string& path, Eigen::MatrixXf& matrix);

}  // namespace Ombrivance::Utils
