#include "math/utils/math_utils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include "utils/array_file/npy_reader.h"
#include "utils/file_utils/native_path.h"

namespace Ombrivance::Math::Utils {

namespace {

// The Windows runtime's std::stof, with its texts.
float Stof(const std::string& cell) {
  const char* begin = cell.c_str();
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(begin, &end);
  if (end == begin) throw std::invalid_argument("invalid stof argument");
  if (errno == ERANGE) throw std::out_of_range("stof argument out of range");
  return v;
}

}  // namespace

Eigen::Matrix3f SetMatrix3FromVector(const std::vector<float>& values) {
  if (values.size() != 9)
    throw std::runtime_error("Couldn't set Matrix3 from vector, incorrect number of elements: " +
                             std::to_string(values.size()));
  Eigen::Matrix3f m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = values[static_cast<std::size_t>(r * 3 + c)];
  return m;
}

Eigen::Matrix4f SetMatrix4FromVector(const std::vector<float>& values) {
  if (values.size() != 16)
    throw std::runtime_error("Couldn't set Matrix4 from vector, incorrect number of elements: " +
                             std::to_string(values.size()));
  Eigen::Matrix4f m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = values[static_cast<std::size_t>(r * 4 + c)];
  return m;
}

MatrixU8 MakeGaussianKernel(std::int32_t fwhm, float size_factor) {
  if (fwhm <= 0 || !(size_factor > 0.0f) || !std::isfinite(size_factor))
    throw std::invalid_argument("MakeGaussianKernel: width and size factor must be positive");
  float extent = static_cast<float>(fwhm) * size_factor;
  if (!std::isfinite(extent) || extent >= 4.0e9f) throw std::bad_alloc();
  std::uint64_t s = static_cast<std::uint64_t>(extent) | 1u;
  float m = static_cast<float>((s - 1) / 2);
  float k = static_cast<float>(-2.772588722239781 / (static_cast<double>(fwhm) * static_cast<double>(fwhm)));
  auto n = static_cast<Eigen::Index>(s);
  MatrixU8 kernel(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      float dj = static_cast<float>(j) - m;
      float di = static_cast<float>(i) - m;
      float v = 255.0f * std::exp(k * (dj * dj + di * di));
      kernel(i, j) = static_cast<std::uint8_t>(v);
    }
  }
  return kernel;
}

Eigen::MatrixXf ComputeDistanceMatrix(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b) {
  if (a.cols() == 0 || b.cols() == 0) return Eigen::MatrixXf(0, 0);
  Eigen::MatrixXf d(a.cols(), b.cols());
  for (Eigen::Index j = 0; j < b.cols(); ++j)
    d.col(j) = (a.colwise() - b.col(j)).colwise().norm().transpose();
  return d;
}

Eigen::MatrixXf ClampValues(const Eigen::MatrixXf& m, float low, float high) {
  auto v = m.array();
  return (v > high).select(high, (v < low).select(low, v)).matrix();
}

Eigen::MatrixXf CapValues(const Eigen::MatrixXf& m, float limit) {
  auto v = m.array();
  return (v > limit).select(limit, v).matrix();
}

// ---- assignment ----

MunkresSolver::MunkresSolver(std::uint32_t rows, std::uint32_t cols, const CostFn& cost)
    : rows_(rows), cols_(cols), n_(std::max(rows, cols)) {
  cost_.assign(n_ * n_, 0.0f);
  mark_.assign(n_ * n_, 0);
  row_covered_.assign(n_, false);
  col_covered_.assign(n_, false);
  for (std::uint32_t i = 0; i < rows_; ++i)
    for (std::uint32_t j = 0; j < cols_; ++j) Cost(i, j) = cost(i, j);

  // Non-finite costs would make the reduction produce NaN and the search loop forever: they
  // become a cost larger than any finite assignment can reach.
  bool non_finite = false;
  double largest = -1.0;
  for (float v : cost_) {
    if (std::isfinite(v))
      largest = std::max(largest, static_cast<double>(std::fabs(v)));
    else
      non_finite = true;
  }
  if (non_finite) {
    std::cerr << "precondition failed: non-finite edge cost" << std::endl;
    double big = largest < 0.0 ? 1.0 : (largest + 1.0) * static_cast<double>(n_ + 1);
    big = std::min(big, static_cast<double>(std::numeric_limits<float>::max()) / 4.0);
    for (float& v : cost_)
      if (!std::isfinite(v)) v = static_cast<float>(big);
  }

  for (std::size_t r = 0; r < n_; ++r) {
    float mn = Cost(r, 0);
    for (std::size_t c = 1; c < n_; ++c) mn = std::min(mn, Cost(r, c));
    for (std::size_t c = 0; c < n_; ++c) Cost(r, c) -= mn;
  }
  for (std::size_t c = 0; c < n_; ++c) {
    float mn = Cost(0, c);
    for (std::size_t r = 1; r < n_; ++r) mn = std::min(mn, Cost(r, c));
    for (std::size_t r = 0; r < n_; ++r) Cost(r, c) -= mn;
  }
}

std::ptrdiff_t MunkresSolver::StarInRow(std::size_t r) {
  for (std::size_t c = 0; c < n_; ++c)
    if (Mark(r, c) == 1) return static_cast<std::ptrdiff_t>(c);
  return -1;
}

std::ptrdiff_t MunkresSolver::StarInCol(std::size_t c) {
  for (std::size_t r = 0; r < n_; ++r)
    if (Mark(r, c) == 1) return static_cast<std::ptrdiff_t>(r);
  return -1;
}

std::ptrdiff_t MunkresSolver::PrimeInRow(std::size_t r) {
  for (std::size_t c = 0; c < n_; ++c)
    if (Mark(r, c) == 2) return static_cast<std::ptrdiff_t>(c);
  return -1;
}

bool MunkresSolver::FindUncoveredZero(std::size_t& row, std::size_t& col) {
  for (std::size_t r = 0; r < n_; ++r) {
    if (row_covered_[r]) continue;
    for (std::size_t c = 0; c < n_; ++c) {
      if (col_covered_[c]) continue;
      if (Cost(r, c) == 0.0f) {
        row = r;
        col = c;
        return true;
      }
    }
  }
  return false;
}

void MunkresSolver::Augment(std::size_t r, std::size_t c) {
  std::vector<std::pair<std::size_t, std::size_t>> path{{r, c}};
  for (;;) {
    std::ptrdiff_t sr = StarInCol(path.back().second);
    if (sr < 0) break;
    path.emplace_back(static_cast<std::size_t>(sr), path.back().second);
    std::ptrdiff_t pc = PrimeInRow(static_cast<std::size_t>(sr));
    if (pc < 0) break;  // the method's invariant rules this out
    path.emplace_back(static_cast<std::size_t>(sr), static_cast<std::size_t>(pc));
  }
  for (auto [pr, pc] : path) Mark(pr, pc) = Mark(pr, pc) == 1 ? 0 : 1;
  for (auto& m : mark_)
    if (m == 2) m = 0;
  std::fill(row_covered_.begin(), row_covered_.end(), false);
  std::fill(col_covered_.begin(), col_covered_.end(), false);
}

void MunkresSolver::AdjustByMinimum() {
  float m = std::numeric_limits<float>::max();
  for (std::size_t r = 0; r < n_; ++r) {
    if (row_covered_[r]) continue;
    for (std::size_t c = 0; c < n_; ++c)
      if (!col_covered_[c]) m = std::min(m, Cost(r, c));
  }
  for (std::size_t r = 0; r < n_; ++r)
    if (row_covered_[r])
      for (std::size_t c = 0; c < n_; ++c) Cost(r, c) += m;
  for (std::size_t c = 0; c < n_; ++c)
    if (!col_covered_[c])
      for (std::size_t r = 0; r < n_; ++r) Cost(r, c) -= m;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> MunkresSolver::Solve() {
  // Step 1: star zeros.
  {
    std::vector<bool> row_star(n_, false), col_star(n_, false);
    for (std::size_t r = 0; r < n_; ++r)
      for (std::size_t c = 0; c < n_; ++c)
        if (Cost(r, c) == 0.0f && !row_star[r] && !col_star[c]) {
          Mark(r, c) = 1;
          row_star[r] = col_star[c] = true;
        }
  }
  for (;;) {
    // Step 2: cover starred columns.
    std::size_t covered = 0;
    for (std::size_t c = 0; c < n_; ++c) {
      col_covered_[c] = StarInCol(c) >= 0;
      covered += col_covered_[c] ? 1 : 0;
    }
    if (covered >= n_) break;
    // Steps 3 and 5 until step 4 augments.
    for (;;) {
      std::size_t r = 0, c = 0;
      if (!FindUncoveredZero(r, c)) {
        AdjustByMinimum();
        continue;
      }
      Mark(r, c) = 2;
      std::ptrdiff_t sc = StarInRow(r);
      if (sc >= 0) {
        row_covered_[r] = true;
        col_covered_[static_cast<std::size_t>(sc)] = false;
        continue;
      }
      Augment(r, c);
      break;
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t r = 0; r < rows_; ++r)
    for (std::uint32_t c = 0; c < cols_; ++c)
      if (Mark(r, c) == 1) pairs.emplace_back(r, c);
  return pairs;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SolveMunkers(const Eigen::MatrixXf& cost) {
  MunkresSolver solver(static_cast<std::uint32_t>(cost.rows()), static_cast<std::uint32_t>(cost.cols()),
                       [&cost](std::uint32_t r, std::uint32_t c) { return cost(r, c); });
  return solver.Solve();
}

void AssignByCost(const Eigen::MatrixXf& cost, const std::vector<std::int64_t>& rows,
                  const std::vector<std::int64_t>& cols, float max_cost, AssignmentResult& result) {
  for (auto r : rows)
    if (r < 0 || r >= cost.rows()) throw std::out_of_range("AssignByCost: row index out of range");
  for (auto c : cols)
    if (c < 0 || c >= cost.cols()) throw std::out_of_range("AssignByCost: column index out of range");
  Eigen::MatrixXf sub(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < cols.size(); ++c)
      sub(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = cost(rows[r], cols[c]);
  std::vector<bool> row_done(rows.size(), false), col_done(cols.size(), false);
  if (sub.rows() > 0 && sub.cols() > 0) {
    for (auto [r, c] : SolveMunkers(sub)) {
      float v = sub(r, c);
      if (max_cost <= v) {
        result.unmatched_rows.push_back(rows[r]);
        result.unmatched_cols.push_back(cols[c]);
      } else {
        result.total_cost += v;
        result.matches.emplace_back(rows[r], cols[c]);
      }
      row_done[r] = true;
      col_done[c] = true;
    }
  }
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!row_done[r]) result.unmatched_rows.push_back(rows[r]);
  for (std::size_t c = 0; c < cols.size(); ++c)
    if (!col_done[c]) result.unmatched_cols.push_back(cols[c]);
}

Eigen::MatrixXf LoadCsvMatrix(const std::string& path) {
  std::ifstream in(Ombrivance::Utils::FsPathOf(path));
  if (!in.is_open()) throw std::runtime_error("Couldn't open file " + path);
  std::vector<std::vector<float>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<float> values;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) values.push_back(Stof(cell));
    if (line.empty() || line.back() == ',') values.push_back(Stof(std::string()));
    if (!rows.empty() && values.size() != rows.back().size())
      throw std::runtime_error("Inconsistent number of colums");
    rows.push_back(std::move(values));
  }
  if (rows.empty()) return Eigen::MatrixXf(0, 0);
  Eigen::MatrixXf m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows[0].size()));
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
  return m;
}

Eigen::MatrixXf SoftmaxRows(const Eigen::MatrixXf& m) {
  if (m.cols() == 0) return m;
  // The row maximum is taken out first so large inputs do not overflow exp.
  Eigen::ArrayXXf e = (m.colwise() - m.rowwise().maxCoeff()).array().exp();
  return (e.colwise() / e.rowwise().sum()).matrix();
}

Eigen::Quaternionf IntegrateQuaternion(const Eigen::Quaternionf& q, const Eigen::Vector3f& rate, float dt) {
  Eigen::Quaternionf omega(0.0f, rate.x(), rate.y(), rate.z());
  Eigen::Quaternionf dq = q * omega;
  Eigen::Quaternionf out;
  out.coeffs() = q.coeffs() + 0.5f * dt * dq.coeffs();
  if (out.squaredNorm() > 0.0f) out.normalize();
  return out;
}

float ComputeIoU(const Rect& a, const Rect& b) {
  float inter = 0.0f;
  if (a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0) {
    const Rect& x1 = a.x < b.x ? a : b;
    const Rect& x2 = a.x < b.x ? b : a;
    const Rect& y1 = a.y < b.y ? a : b;
    const Rect& y2 = a.y < b.y ? b : a;
    bool empty = (x1.x < 0 && x2.x > x1.x + x1.width) || (y1.y < 0 && y2.y > y1.y + y1.height);
    if (!empty) {
      float w = std::min(x2.width, x1.width - (x2.x - x1.x));
      float h = std::min(y2.height, y1.height - (y2.y - y1.y));
      if (w > 0 && h > 0) inter = w * h;
    }
  }
  float uni = a.width * a.height + b.width * b.height - inter;
  if (!(uni > 0.0f)) return 0.0f;
  return inter / uni;
}

std::vector<float> ComputeIoUs(const Rect& a, const std::vector<Rect>& others) {
  std::vector<float> out;
  out.reserve(others.size());
  for (const auto& o : others) out.push_back(ComputeIoU(a, o));
  return out;
}

float GetYawDegrees(const Eigen::Matrix3f& R) {
  const double pi = 3.14159265358979323846;
  double a0 = std::atan2(static_cast<double>(R(1, 2)), static_cast<double>(R(2, 2)));
  if (a0 > 0) a0 -= pi;
  double s = std::sin(a0), c = std::cos(a0);
  double a2 = std::atan2(s * R(2, 0) - c * R(1, 0), c * R(1, 1) - s * R(2, 1));
  return static_cast<float>(a2 * -180.0 / pi);
}

float AngularDistanceDegrees(float a, float b) {
  float d = std::fabs(a - b);
  return std::min(360.0f - d, d);
}

}  // namespace Ombrivance::Math::Utils

namespace Ombrivance::Utils {

void CopyRowMajorIntoMatrix(const std::vector<float>& values, Eigen::MatrixXf& matrix) {
  auto need = static_cast<std::size_t>(matrix.rows()) * static_cast<std::size_t>(matrix.cols());
  if (values.size() < need)
    throw std::runtime_error("CopyRowMajorIntoMatrix: " + std::to_string(values.size()) + " values for " +
                             std::to_string(need) + " elements");
  for (Eigen::Index r = 0; r < matrix.rows(); ++r)
    for (Eigen::Index c = 0; c < matrix.cols(); ++c)
      matrix(r, c) = values[static_cast<std::size_t>(r * matrix.cols() + c)];
}

void LoadNpyIntoMatrix(const std::string& path, Eigen::MatrixXf& matrix) {
  CopyRowMajorIntoMatrix(LoadNpyFile(path), matrix);
}

}  // namespace Ombrivance::Utils
