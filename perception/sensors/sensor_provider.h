// What a sensor provider is: the types it produces and how the hub turns it on and off.
#pragma once

#include <unordered_set>

#include <yaml-cpp/yaml.h>

#include "sensors/sensor_types.h"

namespace Ombrivance::Sensors {

struct SensorTypeHash {
  std::size_t operator()(SensorType t) const noexcept { return static_cast<std::size_t>(t); }
};

class SensorDataProviderBase {
 public:
  virtual ~SensorDataProviderBase() = default;
  virtual bool Initialize(const YAML::Node& /*config*/) { return true; }
  // Called with the hub's lock held: must not call back into the hub.
  virtual bool EnableSensor(SensorType type) = 0;
  virtual void DisableSensor(SensorType type) = 0;

  const std::unordered_set<SensorType, SensorTypeHash>& ProvidedSensors() const { return provided_; }

 protected:
  std::unordered_set<SensorType, SensorTypeHash> provided_;
};

template <SensorType... Types>
class SensorDataProvider : public SensorDataProviderBase {
 public:
  SensorDataProvider() { (provided_.insert(Types), ...); }
};

}  // namespace Ombrivance::Sensors
