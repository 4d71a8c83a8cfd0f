// The laptop screen's metric model.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "models/object_model.h"

namespace Ombrivance::Models {

// A flat picture of the given visible size, in the plane z = 0 with its origin at the centre,
// x along the width and y along the height (downwards, like image rows).
class ScreenModel : public ObjectModel {
 public:
  // Fills the 29-point edge-and-axis layout; keypoints and corners stay empty until ComputeKeypoints.
  ScreenModel(float width_m, float height_m);

  // Appends the metric keypoints and the four picture corners (top-left, top-right, bottom-right,
  // bottom-left); the layout is left holding the centred fractions. Called once per model.
  void ComputeKeypoints();

  // One (u, v) per keypoint: fractions of the width and height from the top-left corner.
  std::vector<Eigen::Vector2f> normalized_keypoints;
  float width_m = 0;
  float height_m = 0;
};

// The screen showing the tracking pattern: its 30 features, in the screen detector's order. Final, so
// that a shared pointer made for it destroys it without a virtual destructor.
class PatternScreen final : public ScreenModel {
 public:
  PatternScreen(float width_m, float height_m);
};

}  // namespace Ombrivance::Models
