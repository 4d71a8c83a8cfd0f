// Reprojection RANSAC over the known-rotation translation system: draws, inlier selection, seeds.
#include <deque>
#include <random>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "localization/rotation_localization/ransac/reprojection_ransac/reprojection_ransac.h"
#include "localization/rotation_localization/rotation_based_localization.h"
#include "localization_test_support.h"
#include "testsupport/perception_log_capture.h"

namespace {

using namespace Ombrivance::Geometry;
using localization_test::Cloud;
using localization_test::Pinhole;
using localization_test::Project;
using localization_test::TiltedPose;

// Hands out a fixed list of 32-bit outputs.
struct ScriptedGenerator {
  using result_type = std::uint32_t;
  std::deque<std::uint32_t> outputs;
  std::uint32_t operator()() {
    const std::uint32_t x = outputs.front();
    outputs.pop_front();
    return x;
  }
};

TEST(RansacDraw, RejectsTheIncompleteTopBucketAndKeepsFullOnes) {
  // Bound 3: 2^32 - 1 = 3 * 1431655765, so the top output falls in a partial bucket and is drawn again.
  ScriptedGenerator g{{0xFFFFFFFFu, 5u}};
  EXPECT_EQ(DrawBelow(g, 3), 2u);
  EXPECT_TRUE(g.outputs.empty());
  // Bound 4 divides 2^32: every output is taken.
  ScriptedGenerator h{{0xFFFFFFFFu}};
  EXPECT_EQ(DrawBelow(h, 4), 3u);
  // Bound 5: the last full bucket ends at 5 * 858993459 - 1; the output after it is refused.
  ScriptedGenerator k{{5u * 858993459u, 5u * 858993459u - 1u}};
  EXPECT_EQ(DrawBelow(k, 5), (5u * 858993459u - 1u) % 5u);
}

TEST(RansacDraw, ShuffleSwapsFromTheFrontWithTheSeededGenerator) {
  // The first outputs of mt19937 with seed 0.
  std::mt19937 probe(0);
  const std::uint32_t x1 = probe(), x2 = probe(), x3 = probe();
  ASSERT_EQ(x1, 2357136044u);
  std::vector<int> expected = {0, 1, 2, 3};
  std::swap(expected[1], expected[x1 % 2]);
  if (x2 % 3 != 2) std::swap(expected[2], expected[x2 % 3]);
  if (x3 % 4 != 3) std::swap(expected[3], expected[x3 % 4]);

  std::mt19937 g(0);
  std::vector<int> order = {0, 1, 2, 3};
  ShuffleIndices(order, g);
  EXPECT_EQ(order, expected);
  ScriptedGenerator none{{}};
  std::vector<int> one = {9};
  ShuffleIndices(one, none);  // draws nothing
  EXPECT_EQ(one, std::vector<int>{9});
}

// The system of a model at a pose, with the pose's rotation known.
struct Problem {
  std::vector<Eigen::Vector3f> model;
  std::vector<Eigen::Vector2f> image;
  Eigen::Quaternionf rotation;
  TranslationLinearSystem system;
  Pose truth = Pose::Identity();

  Problem(std::size_t n, const Pose& pose) : model(Cloud(n)), image(Project(model, pose)), truth(pose) {
    rotation = pose.GetQuaternion();
    Rebuild();
  }
  void Rebuild() {
    std::vector<Eigen::Vector3f> rotated;
    for (const auto& x : model) rotated.push_back(truth.GetRotation() * x);
    const Eigen::Matrix3f kinv = Pinhole()->GetInverseIntrinsics();
    std::vector<cv::Point2f> rays;
    for (const auto& p : image) {
      const Eigen::Vector3f r = kinv * Eigen::Vector3f(p.x(), p.y(), 1.0f);
      rays.emplace_back(r.x(), r.y());
    }
    system = BuildTranslationLinearSystem(rotated, rays);
  }
  RANSACRotationPoseEstimation::Input Input() const { return {&system.A, &system.b, &image, &model, &rotation}; }
};

YAML::Node Params(std::uint32_t iterations, float threshold, std::uint32_t sample, std::uint32_t validation,
                  std::int32_t seed = 0) {
  YAML::Node node;
  node["ransac_min_sample_points"] = sample;
  node["ransac_max_iterations"] = iterations;
  node["residual_inlier_threshold_pixels"] = threshold;
  node["ransac_min_validation_points"] = validation;
  node["random_seed"] = seed;
  return node;
}

TEST(ReprojectionRansac, ExactPairsAreAllInliersSampleFirst) {
  Problem p(10, TiltedPose({0.02f, -0.01f, 0.6f}));
  ReprojectionRANSAC ransac(Pinhole());
  ASSERT_TRUE(ransac.Initialize(Params(5, 12.0f, 3, 2)));
  const auto result = ransac.Estimate(p.Input());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->inliers.size(), 10u);
  std::vector<int> sorted = result->inliers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LT(result->rms_error, 1e-3f);
  EXPECT_TRUE(result->translation.isApprox(p.truth.GetTranslation(), 1e-4f));

  // The first hypothesis wins on exact data: its list is the order after the first shuffle.
  std::mt19937 g(0);
  std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ShuffleIndices(order, g);
  ReprojectionRANSAC once(Pinhole());
  ASSERT_TRUE(once.Initialize(Params(1, 12.0f, 3, 2)));
  const auto first = once.Estimate(p.Input());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->inliers, order);
}

TEST(ReprojectionRansac, AFarPairIsLeftOut) {
  Problem p(12, TiltedPose({-0.03f, 0.02f, 0.7f}));
  p.image[7] += Eigen::Vector2f(-250.0f, 180.0f);
  ReprojectionRANSAC ransac(Pinhole());
  ASSERT_TRUE(ransac.Initialize(Params(30, 12.0f, 3, 2)));
  const auto result = ransac.Estimate(p.Input());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->inliers.size(), 11u);
  EXPECT_EQ(std::find(result->inliers.begin(), result->inliers.end(), 7), result->inliers.end());
  EXPECT_LT(result->rms_error, 1e-3f);
  EXPECT_TRUE(result->translation.isApprox(p.truth.GetTranslation(), 1e-4f));
}

TEST(ReprojectionRansac, CasesWithoutAnyHypothesis) {
  Problem p(6, TiltedPose({0, 0, 0.5f}));
  struct Case {
    const char* name;
    YAML::Node params;
  };
  for (const Case& c : {Case{"no iterations", Params(0, 12.0f, 3, 2)},
                        Case{"too few validation pairs", Params(20, 12.0f, 3, 4)},
                        Case{"sample larger than the pairs", Params(20, 12.0f, 7, 0)}}) {
    ReprojectionRANSAC ransac(Pinhole());
    ASSERT_TRUE(ransac.Initialize(c.params));
    EXPECT_FALSE(ransac.Estimate(p.Input()).has_value()) << c.name;
  }
  // Lists that do not pair up.
  ReprojectionRANSAC ransac(Pinhole());
  ASSERT_TRUE(ransac.Initialize(Params(20, 12.0f, 3, 2)));
  std::vector<Eigen::Vector2f> shorter(p.image.begin(), p.image.end() - 1);
  RANSACRotationPoseEstimation::Input input = p.Input();
  input.image_points = &shorter;
  EXPECT_FALSE(ransac.Estimate(input).has_value());
}

TEST(ReprojectionRansac, NoValidationMinimumScoresEveryHypothesis) {
  Problem p(5, TiltedPose({0.01f, 0.0f, 0.5f}));
  for (auto& px : p.image) px += Eigen::Vector2f(40.0f, 0.0f);  // every pair far off: no validation inlier
  ReprojectionRANSAC strict(Pinhole());
  ASSERT_TRUE(strict.Initialize(Params(10, 1.0f, 3, 1)));
  EXPECT_FALSE(strict.Estimate(p.Input()).has_value());
  ReprojectionRANSAC lax(Pinhole());
  ASSERT_TRUE(lax.Initialize(Params(10, 1.0f, 3, 0)));
  const auto result = lax.Estimate(p.Input());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->inliers.size(), 3u);
}

// Projects a model point (x, y, z) to the pixel (x, y) whatever the pose, so reprojection errors
// are exact small numbers.
class PlaneCamera : public PinholeCalibration {
 public:
  PlaneCamera() : PinholeCalibration(Pinhole()->GetIntrinsics(), std::vector<float>(5, 0.0f), 640, 480) {}
  ProjectionResult ProjectPoints(const std::vector<cv::Point3f>& points, const Pose&, bool) const override {
    ProjectionResult r;
    for (const auto& p : points) r.points.emplace_back(p.x, p.y);
    r.valid.assign(points.size(), true);
    return r;
  }
};

TEST(ReprojectionRansac, AnErrorAtTheThresholdIsNotAnInlier) {
  Problem p(4, TiltedPose({0.0f, 0.0f, 0.5f}));
  p.model = {{0, 0, 1}, {10, 0, 1}, {0, 10, 1}, {10, 10, 1}};
  p.image = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
  // With three sample points out of four, the one validation pair is the last after the shuffle.
  std::mt19937 g(0);
  std::vector<int> order = {0, 1, 2, 3};
  ShuffleIndices(order, g);
  p.image[static_cast<std::size_t>(order[3])] += Eigen::Vector2f(8.0f, 0.0f);
  for (const float threshold : {8.0f, 8.5f}) {
    ReprojectionRANSAC ransac(std::make_shared<PlaneCamera>());
    ASSERT_TRUE(ransac.Initialize(Params(1, threshold, 3, 1)));
    const auto result = ransac.Estimate(p.Input());
    if (threshold == 8.0f) {
      EXPECT_FALSE(result.has_value());
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->inliers, order);
      EXPECT_FLOAT_EQ(result->rms_error, 4.0f);  // sqrt(64 / 4)
    }
  }
}

TEST(ReprojectionRansac, SameSeedSameResultsAndMissingKeysThrow) {
  Problem p(15, TiltedPose({0.0f, 0.03f, 0.6f}));
  for (std::size_t i = 0; i < p.image.size(); i += 4) p.image[i] += Eigen::Vector2f(9.0f, -6.0f);
  ReprojectionRANSAC a(Pinhole()), b(Pinhole());
  ASSERT_TRUE(a.Initialize(Params(8, 5.0f, 3, 2, 1234)));
  ASSERT_TRUE(b.Initialize(Params(8, 5.0f, 3, 2, 1234)));
  for (int call = 0; call < 3; ++call) {
    const auto ra = a.Estimate(p.Input());
    const auto rb = b.Estimate(p.Input());
    ASSERT_EQ(ra.has_value(), rb.has_value());
    if (!ra) continue;
    EXPECT_EQ(ra->inliers, rb->inliers);
    EXPECT_EQ(ra->rms_error, rb->rms_error);
    EXPECT_EQ(ra->translation, rb->translation);
  }
  // Initialize reseeds: the first call's answer comes back.
  ReprojectionRANSAC c(Pinhole());
  ASSERT_TRUE(c.Initialize(Params(8, 5.0f, 3, 2, 1234)));
  const auto first = c.Estimate(p.Input());
  c.Estimate(p.Input());
  ASSERT_TRUE(c.Initialize(Params(8, 5.0f, 3, 2, 1234)));
  const auto again = c.Estimate(p.Input());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->inliers, again->inliers);

  YAML::Node noSeed = Params(8, 5.0f, 3, 2);
  noSeed.remove("random_seed");
  ReprojectionRANSAC d(Pinhole());
  EXPECT_THROW(d.Initialize(noSeed), YAML::TypedBadConversion<RANSACRotationPoseEstimation::RANSACParams>);
  const YAML::Node root = YAML::Load("{}");
  EXPECT_THROW(d.Initialize(root["ransac_params"]), YAML::InvalidNode);
  YAML::Node badSeed = Params(8, 5.0f, 3, 2);
  badSeed["random_seed"] = "zero";
  EXPECT_THROW(d.Initialize(badSeed), YAML::TypedBadConversion<int>);
  EXPECT_EQ(d.GetParams().ransac_max_iterations, 100u);  // still the values before decoding
}

}  // namespace
