// The client's calibration records and their conversion to the library's conventions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/pose.h"

namespace Ombrivance::Unity::Utils {

// The client's fixed-layout records: little-endian, 32-bit fields, packed without gaps.
struct UnityPoseRecord {
  float position[3];
  float rotation[4];  // x, y, z, w
};

struct UnityCamCalibrationRecord {
  float intrinsics[9];  // column by column
  float distortion[16];
  std::int32_t width;
  std::int32_t height;
  std::int32_t projection_model;  // 0 pinhole, 1 fisheye, anything else unknown
};

struct UnityVidorCameraCalibrationRecord {
  UnityCamCalibrationRecord left;
  UnityCamCalibrationRecord right;
  UnityPoseRecord left_extrinsics;
  UnityPoseRecord right_extrinsics;
};

static_assert(sizeof(UnityPoseRecord) == 28, "UnityPoseRecord layout");
static_assert(offsetof(UnityPoseRecord, rotation) == 12, "UnityPoseRecord layout");
static_assert(sizeof(UnityCamCalibrationRecord) == 112, "UnityCamCalibrationRecord layout");
static_assert(offsetof(UnityCamCalibrationRecord, distortion) == 36, "UnityCamCalibrationRecord layout");
static_assert(offsetof(UnityCamCalibrationRecord, width) == 100, "UnityCamCalibrationRecord layout");
static_assert(offsetof(UnityCamCalibrationRecord, height) == 104, "UnityCamCalibrationRecord layout");
static_assert(offsetof(UnityCamCalibrationRecord, projection_model) == 108, "UnityCamCalibrationRecord layout");
static_assert(sizeof(UnityVidorCameraCalibrationRecord) == 280, "UnityVidorCameraCalibrationRecord layout");
static_assert(offsetof(UnityVidorCameraCalibrationRecord, right) == 112, "UnityVidorCameraCalibrationRecord layout");
static_assert(offsetof(UnityVidorCameraCalibrationRecord, left_extrinsics) == 224,
              "UnityVidorCameraCalibrationRecord layout");
static_assert(offsetof(UnityVidorCameraCalibrationRecord, right_extrinsics) == 252,
              "UnityVidorCameraCalibrationRecord layout");

// Rewrite the client's calibration sections in place into the library's conventions.
void TransferCamCalibrationConfigUnityToCv(YAML::Node& config);
void FixHeadsetImuCalibrationConfig(YAML::Node& config);
void TransferHeadsetImuCalibrationConfigUnityToCv(YAML::Node& config);

Geometry::Pose ConvertUnityPoseRecord(const UnityPoseRecord& record);
std::shared_ptr<Geometry::ICamCalibrationInterface> ConvertUnityCamCalibration(const UnityCamCalibrationRecord& record);
Geometry::VidorCameraCalibration ConvertUnityVidorCameraCalibration(const UnityVidorCameraCalibrationRecord& record);
Geometry::Pose FixHeadsetImuExtrinsics(const Geometry::Pose& pose);

}  // namespace Ombrivance::Unity::Utils
