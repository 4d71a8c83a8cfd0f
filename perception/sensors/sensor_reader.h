// Subscriptions to sensor types and the readers that hold them.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "sensors/sensor_types.h"
#include "utils/sync/fast_mutex.h"

namespace Ombrivance::Sensors {

using SensorCallback = std::function<void(const SensorSample&)>;

namespace detail {
// One subscription. A publish reads it without a lock or a count of its own: each publishing
// thread shows the subscription it delivers to in a slot of its own, which an unsubscribe reads
// after making every thread's writes visible (w32::FlushProcessWriteBuffers).
struct SubscriptionEntry {
  SubscriptionEntry(SensorType t, SensorCallback cb) : type(t), callback(std::move(cb)) {}
  const SensorType type;
  const SensorCallback callback;
  std::atomic<bool> active{true};
};

// A type's subscriptions as a publish sees them, in registration order; never changed once a
// publish may see it (a change makes a new list and retires the old one).
struct SubscriptionList {
  std::vector<std::shared_ptr<SubscriptionEntry>> entries;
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
  SensorReaderBase() = default;
  SensorReaderBase(const SensorReaderBase&) = delete;
  SensorReaderBase& operator=(const SensorReaderBase&) = delete;
  virtual ~SensorReaderBase();
  virtual bool Initialize() { return true; }
  // Removes the subscription; returns after deliveries to it on other threads have finished.
  virtual void UnregisterSensor(const SensorSubscription& subscription);
  virtual SensorSubscription RegisterSensor(SensorType type, SensorCallback callback);

  // A callback may reach its owner through a raw `this` only when the owner's destructor
  // unsubscribes and so waits for deliveries under way; any other owner is held weakly.
  // The callback is held as given, inside the one std::function of the subscription: a delivery
  // makes one indirect call, not two.
  template <typename T, typename Callback>
  SensorSubscription RegisterCallbackToSensor(Callback&& callback) {
    return RegisterSensor(T::kSensorType, [cb = std::decay_t<Callback>(std::forward<Callback>(callback))](
                                              const SensorSample& sample) {
      // The object published is always the complete frame of the type.
      cb(static_cast<const T&>(sample));
    });
  }

  // Calls every subscriber of the sample's type, in registration order, on this thread. A
  // throwing subscriber does not stop the others; the first exception is rethrown at the end.
  void PublishSample(const SensorSample& sample) { Deliver(sample.GetSensorType(), sample); }
  // The same for a frame whose type is known where it is built, without asking the frame for it.
  template <typename T>
  void Publish(const T& frame) {
    Deliver(T::kSensorType, frame);
  }

 protected:
  // Base-level insert and erase under the reader lock; return the type's remaining count.
  SensorSubscription AddSubscription(SensorType type, SensorCallback callback);
  bool EraseSubscription(const SensorSubscription& subscription, SensorType& type);
  std::size_t CountSubscriptions(SensorType type) const;
  // After an erase, outside any lock a callback may take: waits for deliveries to the subscription
  // on other threads (not from inside its own callback) and frees the lists no publish still reads.
  void WaitForDeliveries(const SensorSubscription& subscription);
  static SensorType TypeOf(const SensorSubscription& subscription) { return subscription.entry_->type; }

 private:
  using List = detail::SubscriptionList;
  using Slot = std::atomic<const List*>;
  static constexpr std::size_t kKnownTypes = static_cast<std::size_t>(SensorType::kMaxSensorType) + 1;

  // The enumerated types sit in a table so a publish finds them with one index, any other value in
  // a map whose slots stay where they are once made.
  Slot& SlotOf(SensorType type);
  const Slot* FindSlot(SensorType type) const {
    const auto index = static_cast<std::size_t>(type);
    return index < kKnownTypes ? &knownTypes_[index] : FindOtherSlot(type);
  }
  const Slot* FindOtherSlot(SensorType type) const;
  void Deliver(SensorType type, const SensorSample& sample);
  // Under the reader lock: publishes `next` (null for none) and retires the list it replaces.
  void Replace(Slot& slot, std::unique_ptr<List> next);
  void FreeUnreadLists();

  mutable Utils::FastMutex readerMutex_;  // changes of the lists, and the map's look-ups
  std::array<Slot, kKnownTypes> knownTypes_{};
  std::map<SensorType, std::unique_ptr<Slot>> otherTypes_;
  std::vector<const List*> retired_;
};

}  // namespace Ombrivance::Sensors
