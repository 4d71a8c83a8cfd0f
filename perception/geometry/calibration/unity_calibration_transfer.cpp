#include "geometry/calibration/unity_calibration_transfer.h"

#include <string>
#include <vector>

#include "geometry/calibration/cam_calibration/cam_calibration_factory.h"
#include "logger/logger.h"
#include "utils/yaml/yaml_eigen.h"
#include "utils/yaml/yaml_emit.h"

namespace Ombrivance::Unity::Utils {

namespace {

const Geometry::Pose& ImuCorrection() {
  static const Geometry::Pose correction(Eigen::Vector3f::Zero(), Eigen::Quaternionf(-0.5f, 0.5f, -0.5f, 0.5f));
  return correction;
}

std::string ProjectionModelName(int model) {
  switch (model) {
    case 0: return "pinhole";
    case 1: return "fisheye";
    case 2: return "fisheye624";
    default: return "unknown";
  }
}

void ConvertMatrixEntry(YAML::Node camera, const char* key) {
  const Geometry::Pose pose(camera[key].as<Eigen::Matrix4f>());
  camera[key] = Geometry::ConvertPoseUnityCv(pose).GetMatrix();
}

void ConvertProjectionModel(YAML::Node camera) {
  const int model = camera["projection_model"].as<int>();
  camera["projection_model"] = YAML::Text(ProjectionModelName(model));
}

bool HasSection(const YAML::Node& config, const char* key) {
  const YAML::Node& constConfig = config;
  return constConfig[key].IsDefined();
}

}  // namespace

void TransferCamCalibrationConfigUnityToCv(YAML::Node& config) {
  if (!HasSection(config, "vidor_camera_calibration")) {
    OMB_LOG_CRITICAL("Config doesn't have camera calibration section!!");
    return;
  }
  YAML::Node section = config["vidor_camera_calibration"];
  ConvertMatrixEntry(section["left_cam_calibration"], "extrinsics_matrix");
  ConvertMatrixEntry(section["right_cam_calibration"], "extrinsics_matrix");
  ConvertProjectionModel(section["right_cam_calibration"]);
  ConvertProjectionModel(section["left_cam_calibration"]);
}

void FixHeadsetImuCalibrationConfig(YAML::Node& config) {
  if (!HasSection(config, "vidor_imu_calibration")) {
    OMB_LOG_CRITICAL("Config doesn't have imu calibration section!!");
    return;
  }
  YAML::Node section = config["vidor_imu_calibration"];
  const Geometry::Pose extrinsics(section["extrinsics_to_headpose"].as<Eigen::Matrix4f>());
  section["extrinsics_to_headpose"] = (extrinsics * ImuCorrection()).GetMatrix();
}

void TransferHeadsetImuCalibrationConfigUnityToCv(YAML::Node& config) {
  if (!HasSection(config, "vidor_imu_calibration")) {
    OMB_LOG_CRITICAL("Config doesn't have imu calibration section!!");
    return;
  }
  ConvertMatrixEntry(config["vidor_imu_calibration"], "extrinsics_to_headpose");
}

Geometry::Pose ConvertUnityPoseRecord(const UnityPoseRecord& record) {
  const Eigen::Vector3f position(record.position[0], record.position[1], record.position[2]);
  const Eigen::Quaternionf rotation(record.rotation[3], record.rotation[0], record.rotation[1], record.rotation[2]);
  return Geometry::Pose(position, rotation);
}

std::shared_ptr<Geometry::ICamCalibrationInterface> ConvertUnityCamCalibration(const UnityCamCalibrationRecord& record) {
  Geometry::ProjectionModel model = Geometry::ProjectionModel::kUnknown;
  if (record.projection_model == 0) model = Geometry::ProjectionModel::kPinhole;
  if (record.projection_model == 1) model = Geometry::ProjectionModel::kFisheye;
  const Eigen::Matrix3f k = Eigen::Map<const Eigen::Matrix3f>(record.intrinsics);
  const std::vector<float> distortion(std::begin(record.distortion), std::end(record.distortion));
  return Geometry::CamCalibrationFactory::CreateCameraCalibration(model, k, distortion, record.width, record.height);
}

Geometry::VidorCameraCalibration ConvertUnityVidorCameraCalibration(const UnityVidorCameraCalibrationRecord& record) {
  auto left = ConvertUnityCamCalibration(record.left);
  auto right = ConvertUnityCamCalibration(record.right);
  const Geometry::Pose leftExtrinsics = Geometry::ConvertPoseUnityCv(ConvertUnityPoseRecord(record.left_extrinsics));
  const Geometry::Pose rightExtrinsics = Geometry::ConvertPoseUnityCv(ConvertUnityPoseRecord(record.right_extrinsics));
  return Geometry::VidorCameraCalibration(std::move(left), std::move(right), leftExtrinsics, rightExtrinsics);
}

Geometry::Pose FixHeadsetImuExtrinsics(const Geometry::Pose& pose) { return pose * ImuCorrection(); }

}  // namespace Ombrivance::Unity::Utils
