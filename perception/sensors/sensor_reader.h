// Subscriptions to sensor types and the readers that hold them.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "sensors/sensor_types.h"
#include "utils/sync/fast_mutex.h"

namespace Ombrivance::Sensors {

using SensorCallback = std::function<void(const SensorSample&)>;

class SensorReaderBase;

namespace detail {
// One subscription. A publish reads it without a lock or a count of its own: each publishing
// thread shows the subscription it delivers to in a slot of its own, which an unsubscribe reads
// after making every thread's writes visible (w32::FlushProcessWriteBuffers). `owner` is the
// reader, cleared under `ownerMutex` by its destructor: a handle reaches the reader only under that
// lock.
struct SubscriptionEntry {
  SubscriptionEntry(SensorType t, SensorCallback cb, SensorReaderBase* reader)
      : type(t), callback(std::move(cb)), owner(reader) {}
  const SensorType type;
  const SensorCallback callback;
  std::atomic<bool> active{true};
  std::mutex ownerMutex;
  SensorReaderBase* owner;
};

// A type's subscriptions as a publish sees them, in registration order; never changed once a
// publish may see it (a change makes a new list and retires the old one).
struct SubscriptionList {
  std::vector<std::shared_ptr<SubscriptionEntry>> entries;
};
}  // namespace detail

// Handle of one subscription (from `RegisterSensor`): the subscription lasts while the handle holds
// it. Resetting, re-assigning or destroying the handle unsubscribes, which returns once deliveries
// to it on other threads have finished (from inside its own callback it does not wait); after that
// the subscriber is not called again. A handle may outlive its reader.
class SensorSubscription {
 public:
  SensorSubscription() = default;
  SensorSubscription(SensorSubscription&& other) noexcept = default;
  SensorSubscription& operator=(SensorSubscription&& other) noexcept;
  SensorSubscription(const SensorSubscription&) = delete;
  SensorSubscription& operator=(const SensorSubscription&) = delete;
  ~SensorSubscription();

  // Subscribed: from the subscribe until the handle's reset or an UnregisterSensor of it. Another
  // thread may ask while a delivery ends the subscription from inside its callback.
  bool has_value() const { return entry_ != nullptr && entry_->active.load(std::memory_order_acquire); }
  explicit operator bool() const { return has_value(); }

  // Unsubscribes; true when the reader still held the subscription and removed it.
  bool reset();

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
  // Removes the subscription, true when it was held; returns after deliveries to it on other
  // threads have finished. The handle's own reset does the same.
  virtual bool UnregisterSensor(const SensorSubscription& subscription);
  virtual SensorSubscription RegisterSensor(SensorType type, SensorCallback callback);

  // A callback may reach its owner through a raw `this` only when the owner's destructor
  // unsubscribes and so waits for deliveries under way (a handle the owner holds does so when it
  // goes, if nothing the callback reaches goes before it); any other owner is held weakly.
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
