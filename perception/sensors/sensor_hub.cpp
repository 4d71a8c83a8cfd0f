#include "sensors/sensor_hub.h"

#include "logger/logger.h"

namespace Ombrivance::Sensors {

SensorHub& SensorHub::GetInstance() {
  // Never destroyed: client threads may still feed sensors while the process exits.
  static SensorHub* hub = new SensorHub();
  return *hub;
}

SensorHub::SensorHub() { Logger::GetInstance(); }

SensorHub::~SensorHub() {
  std::map<SensorType, std::shared_ptr<SensorDataProviderBase>> providers;
  {
    std::lock_guard<std::mutex> lock(hubMutex_);
    pending_.clear();
    enabled_.clear();
    providers.swap(providers_);
  }
  // Providers released outside the lock: their destructors unsubscribe.
}

SensorSubscription SensorHub::RegisterSensor(SensorType type, SensorCallback callback) {
  std::lock_guard<std::mutex> lock(hubMutex_);
  OMB_LOG_INFO("Registering to {}.", SensorTypeName(type));
  if (providers_.find(type) == providers_.end()) {
    OMB_LOG_INFO("{} sensor provider is not available yet.", SensorTypeName(type));
    pending_.insert(type);
  } else {
    EnableSensor(type);
  }
  return AddSubscription(type, std::move(callback));
}

bool SensorHub::UnregisterSensor(const SensorSubscription& subscription) {
  if (!subscription) return false;
  {
    std::lock_guard<std::mutex> lock(hubMutex_);
    const SensorType type = TypeOf(subscription);
    OMB_LOG_INFO("Unregistering from {}.", SensorTypeName(type));
    SensorType erasedType;
    if (!EraseSubscription(subscription, erasedType)) return false;  // already removed
    if (CountSubscriptions(type) == 0) {
      OMB_LOG_INFO("Disable readings from {}.", SensorTypeName(type));
      DisableSensor(type);
    }
  }
  // Outside the hub lock: a delivery in progress may itself be subscribing.
  WaitForDeliveries(subscription);
  return true;
}

bool SensorHub::EnableSensor(SensorType type) {
  if (enabled_.count(type)) return true;
  enabled_.insert(type);
  auto it = providers_.find(type);
  return it != providers_.end() && it->second->EnableSensor(type);
}

void SensorHub::DisableSensor(SensorType type) {
  auto it = providers_.find(type);
  if (enabled_.count(type) == 0 || it == providers_.end()) return;
  it->second->DisableSensor(type);
  enabled_.erase(type);
}

bool SensorHub::RegisterSensorDataProvider(SensorType type, std::shared_ptr<SensorDataProviderBase> provider,
                                           bool force) {
  std::lock_guard<std::mutex> lock(hubMutex_);
  if (!force && providers_.find(type) != providers_.end()) {
    OMB_LOG_CRITICAL("Seems that the sensor {} was already registered with a provider.", SensorTypeName(type));
    return false;
  }
  providers_[type] = std::move(provider);
  if (pending_.count(type)) {
    OMB_LOG_INFO("{} sensor provider is now available, enabling sensor.", SensorTypeName(type));
    pending_.erase(type);
    EnableSensor(type);
  }
  return true;
}

bool SensorHub::RegisterSensorDataProvider(std::shared_ptr<SensorDataProviderBase> provider, bool force) {
  if (!provider) return false;
  bool all = true;
  for (SensorType type : provider->ProvidedSensors()) {
    if (!RegisterSensorDataProvider(type, provider, force)) all = false;
  }
  return all;
}

bool SensorHub::IsEnabled(SensorType type) const {
  std::lock_guard<std::mutex> lock(hubMutex_);
  return enabled_.count(type) != 0;
}

bool SensorHub::IsPending(SensorType type) const {
  std::lock_guard<std::mutex> lock(hubMutex_);
  return pending_.count(type) != 0;
}

}  // namespace Ombrivance::Sensors
