#include "geometry/vidor_imu_calibration.h"

#include "utils/yaml/yaml_eigen.h"

namespace YAML {
namespace {

Eigen::Vector3f FlipZ(Eigen::Vector3f v) {
  v.z() = -v.z();
  return v;
}

}  // namespace

Node convert<Ombrivance::Geometry::VidorImuCalibration>::encode(
    const Ombrivance::Geometry::VidorImuCalibration& rhs) {
  Node node(NodeType::Map);
  node["extrinsics_to_headpose"] = rhs.extrinsics_to_headpose.GetMatrix();
  node["accel_bias"] = FlipZ(rhs.accel_bias);
  node["gyro_bias"] = FlipZ(rhs.gyro_bias);
  return node;
}

bool convert<Ombrivance::Geometry::VidorImuCalibration>::decode(const Node& node,
                                                                Ombrivance::Geometry::VidorImuCalibration& rhs) {
  if (!node["accel_bias"].IsDefined() || !node["gyro_bias"].IsDefined()) return false;
  // A missing extrinsics entry raises the library's invalid-node error here.
  const Ombrivance::Geometry::Pose extrinsics(node["extrinsics_to_headpose"].as<Eigen::Matrix4f>());
  const Eigen::Vector3f accel = node["accel_bias"].as<Eigen::Vector3f>();
  const Eigen::Vector3f gyro = node["gyro_bias"].as<Eigen::Vector3f>();
  rhs.extrinsics_to_headpose = extrinsics;
  rhs.gyro_bias = FlipZ(gyro);
  rhs.accel_bias = FlipZ(accel);
  return true;
}

}  // namespace YAML
