// The provider of the calibrated headset IMU.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <yaml-cpp/yaml.h>

#include "geometry/vidor_imu_calibration.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_provider.h"
#include "sensors/sensor_reader.h"

namespace Ombrivance::Sensors {

struct CalibratedSensorProviderConfig {
  Geometry::VidorImuCalibration vidor_imu_calibration;
};

// Publishes the headset IMU with the latest biases removed.
class CalibratedSensorProvider : public SensorDataProvider<SensorType::kHeadsetIMUCalibrated>,
                                 public std::enable_shared_from_this<CalibratedSensorProvider> {
 public:
  static std::shared_ptr<CalibratedSensorProvider> GetInstance();

  CalibratedSensorProvider();
  ~CalibratedSensorProvider() override;

  // Must not be called with the hub lock held. An undefined node keeps zero biases.
  bool Initialize(const YAML::Node& config) override;
  bool EnableSensor(SensorType type) override;
  void DisableSensor(SensorType type) override;

  void OnHeadsetImuFrame(const HeadsetImuFrame& frame);
  void OnHeadsetImuCalibrationFrame(const HeadsetImuCalibrationFrame& frame);

 private:
  std::atomic<bool> enabled_{false};
  Geometry::VidorImuCalibration configured_;
  std::mutex mutex_;
  Geometry::VidorImuCalibration active_;
  SensorSubscription imuSubscription_;
  SensorSubscription calibrationSubscription_;
};

}  // namespace Ombrivance::Sensors

namespace YAML {
template <>
struct convert<Ombrivance::Sensors::CalibratedSensorProviderConfig> {
  static bool decode(const Node& node, Ombrivance::Sensors::CalibratedSensorProviderConfig& rhs);
};
}  // namespace YAML
