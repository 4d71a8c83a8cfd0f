#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "math/utils/math_utils.h"
#include "testsupport/temp_dir.h"

using namespace Ombrivance::Math::Utils;

namespace {

Eigen::MatrixXf Mat(std::initializer_list<std::initializer_list<float>> rows) {
  Eigen::MatrixXf m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index r = 0;
  for (auto& row : rows) {
    Eigen::Index c = 0;
    for (float v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> P(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> l) {
  return l;
}

class TempFile {
 public:
  explicit TempFile(const std::string& text) : path_(dir_.write("data.csv", text)) {}
  std::string path() const { return path_.string(); }

 private:
  testsupport::TempDir dir_{"util_math"};
  std::filesystem::path path_;
};

}  // namespace

TEST(MathMatrices, FromVectorRowMajorAndCountErrors) {
  std::vector<float> v9{1, 2, 3, 4, 5, 6, 7, 8, 9};
  Eigen::Matrix3f m = SetMatrix3FromVector(v9);
  EXPECT_EQ(m(0, 0), 1);
  EXPECT_EQ(m(0, 1), 2);
  EXPECT_EQ(m(0, 2), 3);
  EXPECT_EQ(m(2, 0), 7);
  try {
    SetMatrix3FromVector({1, 2, 3, 4, 5, 6, 7, 8});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't set Matrix3 from vector, incorrect number of elements: 8");
  }
  std::vector<float> v16(16);
  for (int i = 0; i < 16; ++i) v16[i] = float(i);
  EXPECT_EQ(SetMatrix4FromVector(v16)(1, 0), 4);
  try {
    SetMatrix4FromVector(v9);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't set Matrix4 from vector, incorrect number of elements: 9");
  }
}

TEST(MathMatrices, CopyRowMajorRefusesShortList) {
  Eigen::MatrixXf m(2, 3);
  Ombrivance::Utils::CopyRowMajorIntoMatrix({1, 2, 3, 4, 5, 6}, m);
  EXPECT_EQ(m(1, 0), 4);
  EXPECT_EQ(m(0, 2), 3);
  EXPECT_THROW(Ombrivance::Utils::CopyRowMajorIntoMatrix({1, 2, 3, 4, 5}, m), std::runtime_error);
}

TEST(MathGaussian, KernelShapeAndValues) {
  MatrixU8 k = MakeGaussianKernel(4, 2.0f);
  ASSERT_EQ(k.rows(), 9);
  ASSERT_EQ(k.cols(), 9);
  EXPECT_EQ(k(4, 4), 255);
  EXPECT_EQ(k(4, 6), 127);
  EXPECT_EQ(k(4, 2), 127);
  EXPECT_EQ(k(6, 4), 127);
  EXPECT_EQ(k, k.transpose());
  EXPECT_EQ(MakeGaussianKernel(4, 1.9f).rows(), 7);
  EXPECT_EQ(MakeGaussianKernel(1, 0.1f).rows(), 1);
}

TEST(MathGaussian, InvalidArgumentsThrow) {
  EXPECT_THROW(MakeGaussianKernel(0, 2.0f), std::invalid_argument);
  EXPECT_THROW(MakeGaussianKernel(-3, 2.0f), std::invalid_argument);
  EXPECT_THROW(MakeGaussianKernel(4, 0.0f), std::invalid_argument);
  EXPECT_THROW(MakeGaussianKernel(4, std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(MakeGaussianKernel(4, std::numeric_limits<float>::infinity()), std::invalid_argument);
}

TEST(MathDistance, PairwiseColumnsAndEmpty) {
  Eigen::MatrixXf a(3, 2), b(3, 3);
  a << 0, 1, 0, 0, 0, 0;
  b << 0, 3, 0, 0, 4, 0, 0, 0, 2;
  Eigen::MatrixXf d = ComputeDistanceMatrix(a, b);
  ASSERT_EQ(d.rows(), 2);
  ASSERT_EQ(d.cols(), 3);
  EXPECT_FLOAT_EQ(d(0, 0), 0);
  EXPECT_FLOAT_EQ(d(0, 1), 5);
  EXPECT_FLOAT_EQ(d(0, 2), 2);
  EXPECT_FLOAT_EQ(d(1, 1), std::sqrt(4.0f + 16.0f));
  EXPECT_EQ(ComputeDistanceMatrix(Eigen::MatrixXf(3, 0), b).size(), 0);
  EXPECT_EQ(ComputeDistanceMatrix(a, Eigen::MatrixXf(3, 0)).rows(), 0);
}

TEST(MathLimits, ClampAndCapKeepNaN) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  Eigen::MatrixXf m = Mat({{-5, 0.5f, 7, nan}});
  Eigen::MatrixXf c = ClampValues(m, 0, 1);
  EXPECT_EQ(c(0, 0), 0);
  EXPECT_EQ(c(0, 1), 0.5f);
  EXPECT_EQ(c(0, 2), 1);
  EXPECT_TRUE(std::isnan(c(0, 3)));
  Eigen::MatrixXf k = CapValues(m, 0.25f);
  EXPECT_EQ(k(0, 0), -5);
  EXPECT_EQ(k(0, 1), 0.25f);
  EXPECT_EQ(k(0, 2), 0.25f);
  EXPECT_TRUE(std::isnan(k(0, 3)));
}

TEST(MathAssignment, SolverCases) {
  struct Case {
    const char* name;
    Eigen::MatrixXf cost;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  };
  std::vector<Case> cases = {
      {"square", Mat({{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}), P({{0, 1}, {1, 0}, {2, 2}})},
      {"wide", Mat({{1, 2, 3}, {1, 5, 6}}), P({{0, 1}, {1, 0}})},
      {"tall", Mat({{5, 1}, {1, 5}, {9, 9}}), P({{0, 1}, {1, 0}})},
      {"needs adjusting", Mat({{1, 2, 3}, {2, 4, 6}, {3, 6, 9}}), P({{0, 2}, {1, 1}, {2, 0}})},
      {"single", Mat({{7}}), P({{0, 0}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SolveMunkers(c.cost), c.pairs);
  }
  Eigen::MatrixXf sq = Mat({{4, 1, 3}, {2, 0, 5}, {3, 2, 2}});
  float total = 0;
  for (auto [r, col] : SolveMunkers(sq)) total += sq(r, col);
  EXPECT_EQ(total, 5);
}

TEST(MathAssignment, NonFiniteCostsTerminateWithOneLine) {
  float inf = std::numeric_limits<float>::infinity();
  float nan = std::numeric_limits<float>::quiet_NaN();
  testing::internal::CaptureStderr();
  auto pairs = SolveMunkers(Mat({{inf, inf, inf}, {1, 2, 3}, {2, nan, 1}}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "precondition failed: non-finite edge cost\n");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], std::make_pair(0u, 1u));
  EXPECT_EQ(pairs[1], std::make_pair(1u, 0u));
  EXPECT_EQ(pairs[2], std::make_pair(2u, 2u));

  testing::internal::CaptureStderr();
  EXPECT_EQ(SolveMunkers(Mat({{inf, inf}, {inf, inf}})).size(), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "precondition failed: non-finite edge cost\n");
}

TEST(MathAssignment, AssignByCostRejectsAtThreshold) {
  Eigen::MatrixXf cost = Mat({{9, 9, 9}, {9, 5, 9}, {9, 9, 1}});
  AssignmentResult r;
  AssignByCost(cost, {1, 2}, {1, 2}, 5.0f, r);
  EXPECT_EQ(r.matches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}}));
  EXPECT_EQ(r.unmatched_rows, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(r.unmatched_cols, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(r.total_cost, 1.0f);

  AssignmentResult none;
  AssignByCost(cost, {}, {2, 0, 1}, 5.0f, none);
  EXPECT_TRUE(none.matches.empty());
  EXPECT_TRUE(none.unmatched_rows.empty());
  EXPECT_EQ(none.unmatched_cols, (std::vector<std::int64_t>{2, 0, 1}));
  EXPECT_EQ(none.total_cost, 0.0f);

  AssignmentResult tall;
  AssignByCost(cost, {0, 1, 2}, {1}, 100.0f, tall);
  EXPECT_EQ(tall.matches.size(), 1u);
  EXPECT_EQ(tall.unmatched_rows.size(), 2u);

  AssignmentResult bad;
  EXPECT_THROW(AssignByCost(cost, {3}, {0}, 1.0f, bad), std::out_of_range);
}

TEST(MathCsv, LoadCases) {
  {
    TempFile f("1,2\n3,4\n");
    Eigen::MatrixXf m = LoadCsvMatrix(f.path());
    ASSERT_EQ(m.rows(), 2);
    ASSERT_EQ(m.cols(), 2);
    EXPECT_EQ(m(0, 1), 2);
    EXPECT_EQ(m(1, 0), 3);
  }
  {
    TempFile f("1.5, 2\r\n-3,4e1\r\n");
    Eigen::MatrixXf m = LoadCsvMatrix(f.path());
    EXPECT_EQ(m(0, 0), 1.5f);
    EXPECT_EQ(m(1, 1), 40.0f);
  }
  struct Bad {
    const char* text;
    const char* what;
  };
  for (Bad b : {Bad{"1,2\n3\n", "Inconsistent number of colums"}, Bad{"1,2,\n", "invalid stof argument"},
                Bad{"1,x\n", "invalid stof argument"}, Bad{"1e99\n", "stof argument out of range"},
                Bad{"1\n\n", "invalid stof argument"}}) {
    SCOPED_TRACE(b.text);
    TempFile f(b.text);
    try {
      LoadCsvMatrix(f.path());
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), b.what);
    }
  }
  TempFile empty("");
  EXPECT_EQ(LoadCsvMatrix(empty.path()).size(), 0);
  try {
    LoadCsvMatrix("/nonexistent/m.csv");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't open file /nonexistent/m.csv");
  }
}

TEST(MathSoftmax, RowsSumToOneAndLargeValuesStayFinite) {
  Eigen::MatrixXf s = SoftmaxRows(Mat({{1000, 1000}, {0, std::log(3.0f)}}));
  EXPECT_FLOAT_EQ(s(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(s(0, 1), 0.5f);
  EXPECT_NEAR(s(1, 0), 0.25f, 1e-6);
  EXPECT_NEAR(s(1, 1), 0.75f, 1e-6);
}

TEST(MathIoU, Cases) {
  EXPECT_FLOAT_EQ(ComputeIoU({0, 0, 2, 2}, {1, 1, 2, 2}), 1.0f / 7.0f);
  EXPECT_FLOAT_EQ(ComputeIoU({3, 4, 5, 6}, {3, 4, 5, 6}), 1.0f);
  EXPECT_EQ(ComputeIoU({0, 0, 2, 2}, {0, 0, 0, 2}), 0.0f);
  EXPECT_EQ(ComputeIoU({0, 0, 0, 0}, {1, 1, 0, 0}), 0.0f);
  EXPECT_EQ(ComputeIoU({0, 0, 1, 1}, {5, 5, 1, 1}), 0.0f);
  EXPECT_EQ(ComputeIoU({-3, 0, 1, 1}, {5, 0, 1, 1}), 0.0f);
  auto all = ComputeIoUs({0, 0, 2, 2}, {{1, 1, 2, 2}, {0, 0, 2, 2}, {9, 9, 1, 1}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FLOAT_EQ(all[0], 1.0f / 7.0f);
  EXPECT_FLOAT_EQ(all[1], 1.0f);
  EXPECT_EQ(all[2], 0.0f);
}

TEST(MathAngles, QuaternionYawAndDistance) {
  const float pi = 3.14159265f;
  Eigen::Quaternionf q = IntegrateQuaternion(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, pi), 0.5f);
  Eigen::Vector4f expect(0, 0, pi / 4, 1);
  expect.normalize();
  EXPECT_NEAR(q.x(), 0, 1e-6);
  EXPECT_NEAR(q.z(), expect.z(), 1e-6);
  EXPECT_NEAR(q.w(), expect.w(), 1e-6);
  EXPECT_NEAR(q.z(), 0.618f, 1e-3);
  EXPECT_NEAR(q.w(), 0.786f, 1e-3);

  EXPECT_FLOAT_EQ(AngularDistanceDegrees(350, 10), 20);
  EXPECT_FLOAT_EQ(AngularDistanceDegrees(10, 350), 20);
  EXPECT_FLOAT_EQ(AngularDistanceDegrees(0, 180), 180);

  EXPECT_NEAR(GetYawDegrees(Eigen::Matrix3f::Identity()), 0.0f, 1e-5);
  Eigen::Matrix3f rz = Eigen::AngleAxisf(30.0f * pi / 180.0f, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  EXPECT_NEAR(GetYawDegrees(rz), 30.0f, 1e-4);
}
