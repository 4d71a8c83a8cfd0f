#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "geometry/pose.h"
#include "testsupport/temp_dir.h"
#include "utils/file_utils/native_path.h"

using namespace Ombrivance::Geometry;

namespace {

Eigen::Matrix3f RotZ90() {
  Eigen::Matrix3f r;
  r << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  return r;
}

Pose SomePose() {
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()));
  return Pose(Eigen::Vector3f(0.3f, -1.2f, 2.5f), q);
}

void ExpectNear(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b, float tol) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

}  // namespace

TEST(GeoPose, ConvertPoseUnityCvFlipsTheYAxis) {
  const Pose t(Eigen::Vector3f(1, 2, 3), Eigen::Matrix3f::Identity());
  const Pose converted = ConvertPoseUnityCv(t);
  EXPECT_EQ(converted.GetTranslation(), Eigen::Vector3f(1, -2, 3));
  EXPECT_EQ(converted.GetRotation(), Eigen::Matrix3f::Identity());

  const Pose rz(Eigen::Vector3f::Zero(), RotZ90());
  const Eigen::Matrix3f r = ConvertPoseUnityCv(rz).GetRotation();
  EXPECT_EQ(r(0, 1), 1.0f);
  EXPECT_EQ(r(1, 0), -1.0f);
  EXPECT_EQ(r(2, 2), 1.0f);

  const Pose p = SomePose();
  EXPECT_TRUE(ConvertPoseUnityCv(ConvertPoseUnityCv(p)) == p);
  EXPECT_EQ(ConvertPoseUnityCv(ConvertPoseUnityCv(p)).GetMatrix(), p.GetMatrix());

  // The flip-z variant mirrors z instead.
  EXPECT_EQ(ConvertPoseFlipZ(t).GetTranslation(), Eigen::Vector3f(1, 2, -3));
}

TEST(GeoPose, ClientFramePartsMatchTheConvertedPose) {
  // Rotations in every branch of the quaternion read-out: positive trace, and each of x, y, z
  // the largest diagonal entry (half turns and near half turns), with and without translation.
  const Eigen::Vector3f axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0.3f, -0.8f, 0.5f}, {-1, 2, 3}};
  const float angles[] = {0.0f, 0.4f, -1.2f, 2.0f, 3.0f, 3.14159f, -3.1f, 6.0f};
  const Eigen::Vector3f positions[] = {Eigen::Vector3f::Zero(), {0.5f, -1.25f, 2.0f}};
  int cases = 0;
  for (const auto& axis : axes)
    for (float angle : angles)
      for (const auto& position : positions) {
        const Pose pose(position, Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis.normalized())));
        const Pose converted = ConvertPoseUnityCv(pose);
        Eigen::Vector3f t;
        Eigen::Quaternionf q;
        ConvertPoseUnityCvParts(pose, t, q);
        const Eigen::Quaternionf want = converted.GetQuaternion();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(t[k], converted.GetTranslation()[k], 1e-6f) << cases;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(q.coeffs()[k], want.coeffs()[k], 1e-6f) << cases << " axis "
                                                                                     << axis.transpose() << " angle "
                                                                                     << angle;
        // From the quaternion alone, as get_headpose reads the tracker's orientation: the very same floats.
        const Eigen::Quaternionf direct =
            ConvertRotationUnityCv(Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis.normalized())));
        EXPECT_EQ(direct.coeffs(), want.coeffs()) << cases;
        ++cases;
      }
  EXPECT_EQ(cases, 96);
}

// The client-frame read-out of any quaternion, unit or not, is the converted pose's read-out to the
// bit: random ones of every scale and sign, and the ones at the edges (zero, huge, tiny, non-finite;
// a NaN's sign is not a result).
TEST(GeoPose, ClientFrameReadOutOfAnyQuaternionIsTheConvertedPoses) {
  const auto sameBits = [](const Eigen::Quaternionf& a, const Eigen::Quaternionf& b) {
    for (int i = 0; i < 4; ++i) {
      const float x = a.coeffs()[i], y = b.coeffs()[i];
      if (!(std::isnan(x) && std::isnan(y)) && std::memcmp(&x, &y, sizeof x) != 0) return false;
    }
    return true;
  };
  const auto viaPose = [](const Eigen::Quaternionf& q) {
    return ConvertPoseUnityCv(Pose(Eigen::Vector3f::Zero(), q)).GetQuaternion();
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const Eigen::Quaternionf edges[] = {
      {0, 0, 0, 0},         {1, 0, 0, 0},     {-1, 0, 0, 0},    {0, 1, 0, 0},    {0, 0, -1, 0},
      {0, 0, 0, 1},         {2, 0, 0, 0},     {1e-30f, 0, 0, 0}, {1e30f, 1e30f, 0, 0}, {1e-20f, 3e-20f, -2e-20f, 1e-20f},
      {kNaN, 0, 0, 0},      {1, kInf, 0, 0},  {0.5f, 0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f, -0.5f}};
  for (const auto& q : edges) {
    EXPECT_TRUE(sameBits(ConvertRotationUnityCv(q), viaPose(q)))
        << q.coeffs().transpose() << ": " << ConvertRotationUnityCv(q).coeffs().transpose() << " vs "
        << viaPose(q).coeffs().transpose();
  }
  std::mt19937 rng(60);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f), exponent(-3.0f, 3.0f);
  int mismatches = 0;
  for (int k = 0; k < 200'000; ++k) {
    const float scale = std::pow(10.0f, exponent(rng));
    const Eigen::Quaternionf q(scale * component(rng), scale * component(rng), scale * component(rng),
                               scale * component(rng));
    if (!sameBits(ConvertRotationUnityCv(q), viaPose(q)) && mismatches++ == 0) {
      ADD_FAILURE() << "first mismatch at " << q.coeffs().transpose();
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(GeoPose, QuaternionsInAndOut) {
  EXPECT_EQ(Pose::Identity().GetQuaternion().coeffs(), Eigen::Vector4f(0, 0, 0, 1));
  Eigen::Matrix3f rx180;
  rx180 << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  EXPECT_EQ(Pose(Eigen::Vector3f::Zero(), rx180).GetQuaternion().coeffs(), Eigen::Vector4f(1, 0, 0, 0));

  // (x, y, z, w) = (0, 0, 0, 2) is normalised; all zeros stays the identity.
  EXPECT_EQ(Pose(Eigen::Vector3f::Zero(), Eigen::Quaternionf(2, 0, 0, 0)).GetRotation(), Eigen::Matrix3f::Identity());
  EXPECT_EQ(Pose(Eigen::Vector3f::Zero(), Eigen::Quaternionf(0, 0, 0, 0)).GetRotation(), Eigen::Matrix3f::Identity());

  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()));
  const Eigen::Quaternionf back = Pose(Eigen::Vector3f::Zero(), q).GetQuaternion();
  EXPECT_NEAR(std::abs(back.dot(q)), 1.0f, 1e-6f);
  EXPECT_TRUE(Pose(Eigen::Vector3f::Zero(), q).GetRotation().isApprox(q.toRotationMatrix(), 1e-6f));

  // A quarter turn about x, the head-pose output rotation.
  const Eigen::Quaternionf qx = Pose(Eigen::Vector3f::Zero(), Eigen::Quaternionf(0.70710677f, 0.70710677f, 0, 0))
                                    .GetQuaternion();
  EXPECT_NEAR(qx.x(), 0.70710677f, 1e-6f);
  EXPECT_NEAR(qx.w(), 0.70710677f, 1e-6f);
}

TEST(GeoPose, MatrixConstructionKeepsTheMatrix) {
  Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
  m.row(3) << 0.5f, 0, 0, 2;
  m(0, 3) = 7;
  const Pose p(m);
  EXPECT_EQ(p.GetMatrix(), m);
  EXPECT_EQ(p.GetTranslation(), Eigen::Vector3f(7, 0, 0));

  std::vector<float> v = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
  EXPECT_EQ(Pose(v).GetTranslation(), Eigen::Vector3f(1, 2, 3));  // row by row
  v.pop_back();
  try {
    Pose bad(v);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't set Matrix4 from vector, incorrect number of elements: 15");
  }
}

TEST(GeoPose, InverseProductsAndSetters) {
  Pose p = SomePose();
  const Pose inv1 = p.Inverse();
  const Pose inv2 = p.Inverse();
  EXPECT_EQ(inv1.GetMatrix(), inv2.GetMatrix());
  ExpectNear((p * inv1).GetMatrix(), Eigen::Matrix4f::Identity(), 1e-6f);
  ExpectNear(RelativePose(p, p).GetMatrix(), Eigen::Matrix4f::Identity(), 1e-6f);

  // The cached inverse must follow a changed translation.
  p.SetTranslation(Eigen::Vector3f(10, 20, 30));
  EXPECT_EQ(Eigen::Vector3f(p.GetMatrix().block<3, 1>(0, 3)), Eigen::Vector3f(10, 20, 30));
  ExpectNear((p * p.Inverse()).GetMatrix(), Eigen::Matrix4f::Identity(), 1e-5f);
  p.SetRotation(RotZ90());
  EXPECT_EQ(Eigen::Matrix3f(p.GetMatrix().block<3, 3>(0, 0)), RotZ90());
  ExpectNear((p * p.Inverse()).GetMatrix(), Eigen::Matrix4f::Identity(), 1e-5f);

  // a * b applies b first.
  const Pose a(Eigen::Vector3f(1, 0, 0), RotZ90());
  const Pose b(Eigen::Vector3f(0, 2, 0), Eigen::Matrix3f::Identity());
  EXPECT_TRUE((a * b).GetTranslation().isApprox(Eigen::Vector3f(-1, 0, 0)));
  EXPECT_EQ(ComposePoses(a, b).GetMatrix(), (a * b).GetMatrix());
  EXPECT_EQ(TransformPose(b, a).GetMatrix(), (a * b).GetMatrix());
}

TEST(GeoPose, EqualityAndText) {
  Eigen::Matrix3f r = Eigen::Matrix3f::Identity();
  Eigen::Matrix3f rNeg = r;
  rNeg(0, 1) = -0.0f;
  EXPECT_TRUE(Pose(Eigen::Vector3f::Zero(), r) == Pose(Eigen::Vector3f::Zero(), rNeg));
  Eigen::Vector3f nan(std::numeric_limits<float>::quiet_NaN(), 0, 0);
  EXPECT_FALSE(Pose(nan, r) == Pose(nan, r));
  EXPECT_FALSE(Pose(Eigen::Vector3f(1, 0, 0), r) == Pose(Eigen::Vector3f::Zero(), r));

  const Pose t(Eigen::Vector3f(1, 2, 3), Eigen::Matrix3f::Identity());
  EXPECT_EQ(t.ToString(), "translation:1,2,3\nrotation:0,0,0,1\n");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), t.ToString());
  std::ostringstream csv;
  WritePoseCsvLine(csv, t, 42);
  EXPECT_EQ(csv.str(), "42,1,2,3,0,0,0,1\n");
}

TEST(GeoPose, SmallHelpers) {
  EXPECT_FLOAT_EQ(RadToDeg(3.1415927f), 180.0f);
  EXPECT_FLOAT_EQ(DegToRad(90.0f), 1.5707964f);
  EXPECT_TRUE(HasValidRotation(Pose::Identity(), 1e-3f));
  Eigen::Matrix3f reflect = Eigen::Matrix3f::Identity();
  reflect(2, 2) = -1;
  EXPECT_TRUE(HasValidRotation(Pose(Eigen::Vector3f::Zero(), reflect), 1e-3f));
  EXPECT_FALSE(HasValidRotation(Pose(Eigen::Vector3f::Zero(), Eigen::Matrix3f::Identity() * 2.0f), 1e-3f));
  const Eigen::Quaternionf e = EulerToQuaternion(0.1f, 0.2f, 0.3f);
  const Eigen::Matrix3f expected = (Eigen::AngleAxisf(0.1f, Eigen::Vector3f::UnitX()) *
                                    Eigen::AngleAxisf(0.2f, Eigen::Vector3f::UnitY()) *
                                    Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitZ()))
                                       .toRotationMatrix();
  EXPECT_TRUE(e.toRotationMatrix().isApprox(expected, 1e-6f));
}

TEST(GeoPose, BoxesAndImageTests) {
  const BBoxLTRB box = ComputeBoundingBox({{-5, -3}, {-1, -2}});
  EXPECT_EQ(box, BBoxLTRB(-5, -3, -1, -2));
  const BBoxXYWH xywh = box.ToXYWH();
  EXPECT_EQ(xywh.width, 4.0f);
  EXPECT_EQ(xywh.height, 1.0f);
  EXPECT_EQ(BBoxLTRB(xywh), box);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ComputeBoundingBox({{nan, nan}, {1, 2}}), BBoxLTRB(1, 2, 1, 2));
  std::ostringstream os;
  os << BBoxLTRB(1, 2, 3, 4.5f);
  EXPECT_EQ(os.str(), "BBoxLTRB{ left: 1, top: 2, right: 3, bottom: 4.5 }");

  EXPECT_FALSE(IsPointInsideImage({640, 10}, 640, 480));
  EXPECT_TRUE(IsPointInsideImage({639.9f, 0}, 640, 480));
  EXPECT_FALSE(IsPointInsideImage({-0.1f, 10}, 640, 480));
  EXPECT_TRUE(ArePointsInsideImage({{640, 480}}, 480, 640));
  EXPECT_FALSE(ArePointsInsideImage({{641, 10}}, 480, 640));
  EXPECT_TRUE(ArePointsInsideImage({}, 480, 640));
}

TEST(GeoPose, CameraDepthAndUnprojection) {
  Eigen::Matrix3f k;
  k << 256, 0, 320, 0, 128, 240, 0, 0, 1;
  const Pose id = Pose::Identity();
  const auto behind = ComputePointsBehindCamera(k, id, {{0, 0, 1}, {0, 0, 0}, {1, 1, -2}});
  EXPECT_EQ(behind, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE(ArePointsInFrontOfCamera(id, k, {{0, 0, 1}, {0, 0, 0}}));
  EXPECT_TRUE(ArePointsInFrontOfCamera(id, k, {}));
  EXPECT_TRUE(ArePointsInFrontOfCamera(Pose(Eigen::Vector3f(0, 0, 5), Eigen::Matrix3f::Identity()), k, {{0, 0, -4}}));

  EXPECT_EQ(UnprojectPixel(320, 240, 2.5f, k, Eigen::Matrix4f::Identity()), Eigen::Vector3f(0, 0, 2.5f));
  Eigen::Matrix4f shift = Eigen::Matrix4f::Identity();
  shift(1, 3) = 1;
  EXPECT_TRUE(UnprojectPixel(576, 240, 1, k, shift).isApprox(Eigen::Vector3f(1, 1, 1)));

  const Eigen::Matrix<float, 3, 4> p = ComputeProjectionMatrix(id, k);
  EXPECT_EQ(Eigen::Matrix3f(p.block<3, 3>(0, 0)), k);

  cv::Mat ones(4, 4, CV_32F, cv::Scalar(1)), integral;
  cv::integral(ones, integral, CV_32F);
  EXPECT_EQ(BoxSumFromIntegral(1, 1, 1, integral), 9.0f);
}

TEST(GeoPose, SaveMatrixToFileUsesEigenText) {
  const testsupport::TempDir dir("geo_pose_test");
  const std::string path = "Z:" + (dir / "m.txt").string();
  Eigen::MatrixXf m(2, 2);
  m << 1, 10, 100, 2;
  SaveMatrixToFile(path, m);
  std::ifstream in(Ombrivance::Utils::NativePathOf(path));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "  1  10\n100   2");

  const std::string bad = "Z:" + (dir / "missing" / "m.txt").string();
  try {
    SaveMatrixToFile(bad, m);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open file for writing: " + bad);
  }
}
