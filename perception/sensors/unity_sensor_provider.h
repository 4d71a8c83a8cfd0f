// The provider of the frames the client feeds in.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "sensors/sensor_provider.h"

// The client-fed provider: the update_ exports publish what it has been told to produce.
class UnitySensorProvider
    : public Ombrivance::Sensors::SensorDataProvider<
          Ombrivance::Sensors::SensorType::kHeadpose, Ombrivance::Sensors::SensorType::kHeadsetCamera,
          Ombrivance::Sensors::SensorType::kHeadsetCameraRig, Ombrivance::Sensors::SensorType::kHeadsetIMU,
          Ombrivance::Sensors::SensorType::kHeadsetIMUCalibration,
          Ombrivance::Sensors::SensorType::kHeadsetMagnetometer> {
 public:
  static const std::shared_ptr<UnitySensorProvider>& GetInstance();

  UnitySensorProvider();
  bool Initialize(const YAML::Node&) override { return true; }
  bool EnableSensor(Ombrivance::Sensors::SensorType type) override;
  void DisableSensor(Ombrivance::Sensors::SensorType type) override;

  // Read on the client's feeding threads without the hub lock.
  bool IsSensorEnabled(Ombrivance::Sensors::SensorType type) const {
    const auto i = static_cast<std::size_t>(type);
    return i < enabled_.size() && enabled_[i].load(std::memory_order_acquire);
  }

 private:
  std::array<std::atomic<bool>, static_cast<std::size_t>(Ombrivance::Sensors::SensorType::kMaxSensorType) + 1>
      enabled_{};
};
