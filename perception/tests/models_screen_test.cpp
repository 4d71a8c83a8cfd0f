// Screen models: the metric keypoints and outline built from the layout and the picture size.
#include <gtest/gtest.h>

#include "models/screen/screen_model.h"

namespace {

using Ombrivance::Models::PatternScreen;
using Ombrivance::Models::ScreenModel;

void ExpectNear(const Eigen::Vector3f& actual, const Eigen::Vector3f& expected) {
  EXPECT_NEAR(actual.x(), expected.x(), 1e-6f);
  EXPECT_NEAR(actual.y(), expected.y(), 1e-6f);
  EXPECT_NEAR(actual.z(), expected.z(), 1e-6f);
}

TEST(ScreenModel, PatternScreenHasThirtyFlatKeypointsAndThePictureCorners) {
  PatternScreen screen(0.312f, 0.195f);
  EXPECT_TRUE(screen.GetKeypoints().empty());
  EXPECT_TRUE(screen.GetCorners().empty());
  screen.ComputeKeypoints();
  const auto& keypoints = screen.GetKeypoints();
  ASSERT_EQ(keypoints.size(), 30u);
  EXPECT_EQ(screen.normalized_keypoints.size(), 30u);
  for (const auto& p : keypoints) EXPECT_EQ(p.z(), 0.0f);
  ExpectNear(keypoints[0], {-0.152244f, -0.094458f, 0.0f});
  ExpectNear(keypoints[29], {(0.2038f - 0.5f) * 0.312f, (0.8526f - 0.5f) * 0.195f, 0.0f});
  const auto& corners = screen.GetCorners();
  ASSERT_EQ(corners.size(), 4u);
  ExpectNear(corners[0], {-0.156f, -0.0975f, 0.0f});
  ExpectNear(corners[1], {0.156f, -0.0975f, 0.0f});
  ExpectNear(corners[2], {0.156f, 0.0975f, 0.0f});
  ExpectNear(corners[3], {-0.156f, 0.0975f, 0.0f});
}

TEST(ScreenModel, BareScreenHasTheEdgeAndAxisLayout) {
  ScreenModel screen(1.0f, 1.0f);
  ASSERT_EQ(screen.normalized_keypoints.size(), 29u);
  EXPECT_EQ(screen.normalized_keypoints[20], Eigen::Vector2f(0.5f, 0.5f));
  screen.ComputeKeypoints();
  const auto& keypoints = screen.GetKeypoints();
  ASSERT_EQ(keypoints.size(), 29u);
  EXPECT_EQ(keypoints[20], Eigen::Vector3f::Zero());
  EXPECT_EQ(keypoints[2], Eigen::Vector3f(0.5f, 0.5f, 0.0f));
  EXPECT_EQ(keypoints[0], Eigen::Vector3f(-0.5f, -0.5f, 0.0f));
  ExpectNear(keypoints[25], {1.0f / 3.0f - 0.5f, 0.0f, 0.0f});
  // The layout now holds the centred fractions.
  EXPECT_EQ(screen.normalized_keypoints[20], Eigen::Vector2f::Zero());
  EXPECT_EQ(screen.normalized_keypoints[2], Eigen::Vector2f(0.5f, 0.5f));
  EXPECT_EQ(screen.normalized_keypoints[0], Eigen::Vector2f(-0.5f, -0.5f));
}

TEST(ScreenModel, KeypointsScaleWithTheSizeAndAnswerThroughTheBase) {
  auto screen = std::make_shared<PatternScreen>(0.6f, 0.3f);
  screen->ComputeKeypoints();
  std::shared_ptr<const Ombrivance::Models::ObjectModel> base = screen;
  ASSERT_EQ(base->GetKeypoints().size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_FLOAT_EQ(base->GetKeypoints()[i].x(), screen->normalized_keypoints[i].x() * 0.6f);
    EXPECT_FLOAT_EQ(base->GetKeypoints()[i].y(), screen->normalized_keypoints[i].y() * 0.3f);
  }
  EXPECT_EQ(base->GetCorners()[2], Eigen::Vector3f(0.3f, 0.15f, 0.0f));
}

}  // namespace
