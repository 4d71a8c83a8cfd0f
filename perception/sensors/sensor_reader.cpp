#include "sensors/sensor_reader.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace Ombrivance::Sensors {
namespace {

// The subscriptions this thread is delivering to right now, innermost last (publishes nest when a
// callback publishes in turn).
thread_local std::vector<const detail::SubscriptionEntry*> tDelivering;

struct DeliveryMark {
  explicit DeliveryMark(const detail::SubscriptionEntry* entry) { tDelivering.push_back(entry); }
  ~DeliveryMark() { tDelivering.pop_back(); }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;
};

bool DeliveringOnThisThread(const detail::SubscriptionEntry* entry) {
  return std::find(tDelivering.begin(), tDelivering.end(), entry) != tDelivering.end();
}

}  // namespace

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
      subscription.entry_->active.store(false);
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
  if (DeliveringOnThisThread(&entry)) return;  // from inside its own callback: waiting would never end
  std::unique_lock<std::mutex> lock(entry.mutex);
  entry.waiters.fetch_add(1);
  entry.idle.wait(lock, [&] { return entry.inFlight.load() == 0; });
  entry.waiters.fetch_sub(1);
}

void SensorReaderBase::UnregisterSensor(const SensorSubscription& subscription) {
  SensorType type;
  if (EraseSubscription(subscription, type)) WaitForDeliveries(subscription);
}

SensorSubscription SensorReaderBase::RegisterSensor(SensorType type, SensorCallback callback) {
  return AddSubscription(type, std::move(callback));
}

void SensorReaderBase::PublishSample(const SensorSample& sample) {
  // Most types have one or two subscribers: keep their references inline, off the heap.
  constexpr std::size_t kInline = 4;
  std::shared_ptr<detail::SubscriptionEntry> inlineTargets[kInline];
  std::vector<std::shared_ptr<detail::SubscriptionEntry>> moreTargets;
  std::size_t count = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(readerMutex_);
    auto [begin, end] = subscriptions_.equal_range(sample.GetSensorType());
    for (auto it = begin; it != end; ++it, ++count) {
      if (count < kInline) {
        inlineTargets[count] = it->second;
      } else {
        moreTargets.push_back(it->second);
      }
    }
  }
  std::exception_ptr first;
  for (std::size_t i = 0; i < count; ++i) {
    detail::SubscriptionEntry& entry = i < kInline ? *inlineTargets[i] : *moreTargets[i - kInline];
    // Counted before the flag is read: an unsubscribe that cleared the flag first then sees the
    // count and waits, one that clears it later is seen here.
    entry.inFlight.fetch_add(1);
    if (entry.active.load()) {
      DeliveryMark mark(&entry);
      try {
        entry.callback(sample);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (entry.inFlight.fetch_sub(1) == 1 && entry.waiters.load() > 0) {
      std::lock_guard<std::mutex> lock(entry.mutex);
      entry.idle.notify_all();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace Ombrivance::Sensors
