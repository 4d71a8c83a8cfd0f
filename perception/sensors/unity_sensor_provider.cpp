#include "sensors/unity_sensor_provider.h"

#include "logger/logger.h"
#include "sensors/sensor_hub.h"

using Ombrivance::Sensors::SensorType;

const std::shared_ptr<UnitySensorProvider>& UnitySensorProvider::GetInstance() {
  // Kept for the life of the process, like the hub that holds it: exports may run during exit.
  static const auto* instance = new std::shared_ptr<UnitySensorProvider>(std::make_shared<UnitySensorProvider>());
  return *instance;
}

UnitySensorProvider::UnitySensorProvider() {
  Ombrivance::Logger::GetInstance();
  Ombrivance::Sensors::SensorHub::GetInstance();
}

bool UnitySensorProvider::EnableSensor(SensorType type) {
  OMB_LOG_INFO("Enabling sensor: {}", Ombrivance::Sensors::SensorTypeName(type));
  const auto i = static_cast<std::size_t>(type);
  if (i < enabled_.size()) enabled_[i].store(true, std::memory_order_release);
  return true;
}

void UnitySensorProvider::DisableSensor(SensorType type) {
  OMB_LOG_INFO("Disabling sensor: {}", Ombrivance::Sensors::SensorTypeName(type));
  const auto i = static_cast<std::size_t>(type);
  if (i < enabled_.size()) enabled_[i].store(false, std::memory_order_release);
}
