// The metric model of a rigid object the detectors find.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace Ombrivance::Models {

// A rigid object's metric points: the outline corners and the keypoints in detector order.
// Models are held through pointers made for their concrete type, hence no virtual destructor.
class ObjectModel {
 public:
  virtual const std::vector<Eigen::Vector3f>& GetCorners() const { return corners; }
  virtual const std::vector<Eigen::Vector3f>& GetKeypoints() const { return keypoints; }

  std::vector<Eigen::Vector3f> corners;
  std::vector<Eigen::Vector3f> keypoints;
};

}  // namespace Ombrivance::Models
