#include "models/screen/screen_model.h"

namespace Ombrivance::Models {

namespace {

// The layouts are never destroyed: the client's exit code may still initialise a tracker.
const std::vector<Eigen::Vector2f>& ScreenLayout() {
  static const std::vector<Eigen::Vector2f>& layout = *new std::vector<Eigen::Vector2f>{
      {0.0f, 0.0f},      {1.0f, 0.0f},      {1.0f, 1.0f},      {0.0f, 1.0f},      {0.3f, 0.0f},
      {0.3f, 1.0f},      {0.7f, 1.0f},      {0.7f, 0.0f},      {1.0f, 0.7f},      {1.0f, 0.3f},
      {0.0f, 0.7f},      {0.0f, 0.3f},      {0.0f, 0.125f},    {0.0f, 0.875f},    {0.125f, 0.0f},
      {0.875f, 0.0f},    {1.0f, 0.125f},    {1.0f, 0.875f},    {0.125f, 1.0f},    {0.875f, 1.0f},
      {0.5f, 0.5f},      {0.5f, 0.125f},    {0.5f, 0.875f},    {0.125f, 0.5f},    {0.875f, 0.5f},
      {1.0f / 3.0f, 0.5f}, {2.0f / 3.0f, 0.5f}, {0.5f, 2.0f / 3.0f}, {0.5f, 1.0f / 3.0f},
  };
  return layout;
}

// Feature positions of the displayed pattern picture.
const std::vector<Eigen::Vector2f>& PatternLayout() {
  static const std::vector<Eigen::Vector2f>& layout = *new std::vector<Eigen::Vector2f>{
      {0.01204f, 0.0156f}, {0.9896f, 0.0156f},  {0.9896f, 0.9818f},  {0.01204f, 0.9818f}, {0.08398f, 0.8484f},
      {0.9196f, 0.8474f},  {0.6699f, 0.4385f},  {0.3792f, 0.4385f},  {0.1182f, 0.04167f}, {0.8109f, 0.05885f},
      {0.419f, 0.08854f},  {0.9896f, 0.1906f},  {0.9896f, 0.7531f},  {0.9893f, 0.5255f},  {0.9183f, 0.9672f},
      {0.7764f, 0.9365f},  {0.54f, 0.912f},     {0.1901f, 0.9443f},  {0.0104f, 0.876f},   {0.0111f, 0.6401f},
      {0.0114f, 0.4182f},  {0.3053f, 0.4609f},  {0.5723f, 0.4281f},  {0.4255f, 0.4297f},  {0.543f, 0.4797f},
      {0.6556f, 0.5615f},  {0.3438f, 0.5417f},  {0.5114f, 0.5792f},  {0.4196f, 0.5396f},  {0.2038f, 0.8526f},
  };
  return layout;
}

}  // namespace

ScreenModel::ScreenModel(float width, float height)
    : normalized_keypoints(ScreenLayout()), width_m(width), height_m(height) {}

void ScreenModel::ComputeKeypoints() {
  for (Eigen::Vector2f& p : normalized_keypoints) p -= Eigen::Vector2f(0.5f, 0.5f);
  keypoints.reserve(keypoints.size() + normalized_keypoints.size());
  for (const Eigen::Vector2f& p : normalized_keypoints) keypoints.emplace_back(p.x() * width_m, p.y() * height_m, 0.0f);
  const float hw = 0.5f * width_m;
  const float hh = 0.5f * height_m;
  corners.emplace_back(-hw, -hh, 0.0f);
  corners.emplace_back(hw, -hh, 0.0f);
  corners.emplace_back(hw, hh, 0.0f);
  corners.emplace_back(-hw, hh, 0.0f);
}

PatternScreen::PatternScreen(float width, float height) : ScreenModel(width, height) {
  normalized_keypoints = PatternLayout();
}

}  // namespace Ombrivance::Models
