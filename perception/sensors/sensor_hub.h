// The sensor hub, between the providers and the subscribers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "sensors/sensor_provider.h"
#include "sensors/sensor_reader.h"

namespace Ombrivance::Sensors {

// The process-wide publish/subscribe hub. A provider is told to produce a type only while
// the type has subscribers; subscriptions made before their provider wait as pending.
class SensorHub : public SensorReaderBase {
 public:
  static SensorHub& GetInstance();

  bool Initialize() override { return true; }
  bool UnregisterSensor(const SensorSubscription& subscription) override;
  SensorSubscription RegisterSensor(SensorType type, SensorCallback callback) override;

  bool RegisterSensorDataProvider(SensorType type, std::shared_ptr<SensorDataProviderBase> provider, bool force);
  bool RegisterSensorDataProvider(std::shared_ptr<SensorDataProviderBase> provider, bool force);

  // For inspection: is the type switched on at its provider, is it waiting for one.
  bool IsEnabled(SensorType type) const;
  bool IsPending(SensorType type) const;

  SensorHub();
  ~SensorHub() override;

 private:
  bool EnableSensor(SensorType type);
  void DisableSensor(SensorType type);

  mutable std::mutex hubMutex_;
  std::map<SensorType, std::shared_ptr<SensorDataProviderBase>> providers_;
  std::set<SensorType> pending_;
  std::set<SensorType> enabled_;
};

}  // namespace Ombrivance::Sensors
