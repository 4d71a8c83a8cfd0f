#include "sensors/sensor_reader.h"

#include <algorithm>
#include <exception>

namespace Ombrivance::Sensors {

SensorSubscription SensorReaderBase::AddSubscription(SensorType type, SensorCallback callback) {
  auto entry = std::make_shared<detail::SubscriptionEntry>(type, std::move(callback));
  std::lock_guard<std::recursive_mutex> lock(readerMutex_);
  subscriptions_.emplace(type, entry);  // after the type's existing entries
  return SensorSubscription(std::move(entry));
}

bool SensorReaderBase::EraseSubscription(const SensorSubscription& subscription, SensorType& type) {
  if (!subscription.entry_) return false;
  type = subscription.entry_->type;
  std::lock_guard<std::recursive_mutex> lock(readerMutex_);
  auto [begin, end] = subscriptions_.equal_range(type);
  for (auto it = begin; it != end; ++it) {
    if (it->second == subscription.entry_) {
      subscriptions_.erase(it);
      std::lock_guard<std::mutex> entryLock(subscription.entry_->mutex);
      subscription.entry_->active = false;
      return true;
    }
  }
  return false;
}

std::size_t SensorReaderBase::CountSubscriptions(SensorType type) const {
  std::lock_guard<std::recursive_mutex> lock(readerMutex_);
  return subscriptions_.count(type);
}

void SensorReaderBase::WaitForDeliveries(const SensorSubscription& subscription) {
  auto& entry = *subscription.entry_;
  std::unique_lock<std::mutex> lock(entry.mutex);
  const auto self = std::this_thread::get_id();
  if (std::find(entry.delivering.begin(), entry.delivering.end(), self) != entry.delivering.end()) {
    return;  // called from inside its own callback: waiting would never end
  }
  entry.idle.wait(lock, [&] { return entry.delivering.empty(); });
}

void SensorReaderBase::UnregisterSensor(const SensorSubscription& subscription) {
  SensorType type;
  if (EraseSubscription(subscription, type)) WaitForDeliveries(subscription);
}

SensorSubscription SensorReaderBase::RegisterSensor(SensorType type, SensorCallback callback) {
  return AddSubscription(type, std::move(callback));
}

void SensorReaderBase::PublishSample(const SensorSample& sample) {
  std::vector<std::shared_ptr<detail::SubscriptionEntry>> targets;
  {
    std::lock_guard<std::recursive_mutex> lock(readerMutex_);
    auto [begin, end] = subscriptions_.equal_range(sample.GetSensorType());
    for (auto it = begin; it != end; ++it) targets.push_back(it->second);
  }
  if (targets.empty()) return;
  const auto self = std::this_thread::get_id();
  std::exception_ptr first;
  for (const auto& entry : targets) {
    {
      std::lock_guard<std::mutex> lock(entry->mutex);
      if (!entry->active) continue;
      entry->delivering.push_back(self);
    }
    try {
      entry->callback(sample);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(entry->mutex);
      auto it = std::find(entry->delivering.begin(), entry->delivering.end(), self);
      if (it != entry->delivering.end()) entry->delivering.erase(it);
      if (entry->delivering.empty()) entry->idle.notify_all();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace Ombrivance::Sensors
