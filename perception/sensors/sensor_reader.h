// Subscriptions to sensor types and the readers that hold them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sensors/sensor_types.h"
#include "utils/sync/fast_mutex.h"

namespace Ombrivance::Sensors {

using SensorCallback = std::function<void(const SensorSample&)>;

namespace detail {
// One subscription. Deliveries in progress are counted so that unsubscribing can wait for
// them to finish (except on the subscriber's own delivering thread, which must not wait).
// The count and the flag are atomics so a delivery costs no lock; the mutex only serves waiters.
struct SubscriptionEntry {
  SubscriptionEntry(SensorType t, SensorCallback cb) : type(t), callback(std::move(cb)) {}
  const SensorType type;
  const SensorCallback callback;
  std::atomic<bool> active{true};
  std::atomic<int> inFlight{0};
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable idle;
};
}  // namespace detail

// Handle of one subscription; the only way to unsubscribe.
class SensorSubscription {
 public:
  SensorSubscription() = default;
  bool has_value() const { return entry_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() { entry_.reset(); }

 private:
  friend class SensorReaderBase;
  explicit SensorSubscription(std::shared_ptr<detail::SubscriptionEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::SubscriptionEntry> entry_;
};

class SensorReaderBase {
 public:
  virtual ~SensorReaderBase() = default;
  virtual bool Initialize() { return true; }
  // Removes the subscription; returns after deliveries to it on other threads have finished.
  virtual void UnregisterSensor(const SensorSubscription& subscription);
  virtual SensorSubscription RegisterSensor(SensorType type, SensorCallback callback);

  // A callback may reach its owner through a raw `this` only when the owner's destructor
  // unsubscribes and so waits for deliveries under way; any other owner is held weakly.
  template <typename T>
  SensorSubscription RegisterCallbackToSensor(std::function<void(const T&)> callback) {
    return RegisterSensor(T::kSensorType, [cb = std::move(callback)](const SensorSample& sample) {
      // The object published is always the complete frame of the type.
      cb(static_cast<const T&>(sample));
    });
  }

  // Calls every subscriber of the sample's type, in registration order, on this thread. A
  // throwing subscriber does not stop the others; the first exception is rethrown at the end.
  void PublishSample(const SensorSample& sample);

 protected:
  // Base-level insert and erase under the reader lock; return the type's remaining count.
  SensorSubscription AddSubscription(SensorType type, SensorCallback callback);
  bool EraseSubscription(const SensorSubscription& subscription, SensorType& type);
  std::size_t CountSubscriptions(SensorType type) const;
  static void WaitForDeliveries(const SensorSubscription& subscription);
  static SensorType TypeOf(const SensorSubscription& subscription) { return subscription.entry_->type; }

 private:
  using Entries = std::vector<std::shared_ptr<detail::SubscriptionEntry>>;
  static constexpr std::size_t kKnownTypes = static_cast<std::size_t>(SensorType::kMaxSensorType) + 1;

  // A type's subscriptions in registration order, under the reader lock: the enumerated types sit
  // in a table so a publish finds them with one index, any other value in a map.
  Entries& EntriesOf(SensorType type);
  const Entries* FindEntries(SensorType type) const;

  mutable Utils::FastMutex readerMutex_;
  std::array<Entries, kKnownTypes> knownTypes_;
  std::map<SensorType, Entries> otherTypes_;
};

}  // namespace Ombrivance::Sensors
