#include "sensors/sensor_reader.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

namespace Ombrivance::Sensors {
namespace {

// The subscriptions this thread is delivering to right now, innermost last (publishes nest when a
// callback publishes in turn).
struct DeliveryMark;
thread_local DeliveryMark* tInnermost = nullptr;

struct DeliveryMark {
  explicit DeliveryMark(const detail::SubscriptionEntry* e) : entry(e), outer(tInnermost) { tInnermost = this; }
  ~DeliveryMark() { tInnermost = outer; }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;
  const detail::SubscriptionEntry* const entry;
  DeliveryMark* const outer;
};

bool DeliveringOnThisThread(const detail::SubscriptionEntry* entry) {
  for (const DeliveryMark* m = tInnermost; m != nullptr; m = m->outer) {
    if (m->entry == entry) return true;
  }
  return false;
}

}  // namespace

SensorReaderBase::Entries& SensorReaderBase::EntriesOf(SensorType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kKnownTypes ? knownTypes_[index] : otherTypes_[type];
}

const SensorReaderBase::Entries* SensorReaderBase::FindEntries(SensorType type) const {
  const auto index = static_cast<std::size_t>(type);
  if (index < kKnownTypes) return &knownTypes_[index];
  const auto it = otherTypes_.find(type);
  return it == otherTypes_.end() ? nullptr : &it->second;
}

SensorSubscription SensorReaderBase::AddSubscription(SensorType type, SensorCallback callback) {
  auto entry = std::make_shared<detail::SubscriptionEntry>(type, std::move(callback));
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  EntriesOf(type).push_back(entry);  // after the type's existing entries
  return SensorSubscription(std::move(entry));
}

bool SensorReaderBase::EraseSubscription(const SensorSubscription& subscription, SensorType& type) {
  if (!subscription.entry_) return false;
  type = subscription.entry_->type;
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  Entries& entries = EntriesOf(type);
  const auto it = std::find(entries.begin(), entries.end(), subscription.entry_);
  if (it == entries.end()) return false;
  entries.erase(it);
  subscription.entry_->active.store(false);
  return true;
}

std::size_t SensorReaderBase::CountSubscriptions(SensorType type) const {
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  const Entries* entries = FindEntries(type);
  return entries == nullptr ? 0 : entries->size();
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

namespace {

// References to the entries one publish delivers to: the usual one to four inline, constructed
// only as far as they are used, more on the heap.
class DeliveryTargets {
 public:
  using Entry = std::shared_ptr<detail::SubscriptionEntry>;
  DeliveryTargets() = default;
  DeliveryTargets(const DeliveryTargets&) = delete;
  DeliveryTargets& operator=(const DeliveryTargets&) = delete;
  ~DeliveryTargets() {
    for (std::size_t i = 0; i < inlineCount_; ++i) Inline(i).~Entry();
  }

  void Assign(const std::vector<Entry>& entries) {
    if (entries.size() <= kInline) {
      for (const Entry& e : entries) {
        new (&storage_[inlineCount_]) Entry(e);
        ++inlineCount_;
      }
    } else {
      more_ = entries;
    }
  }
  std::size_t size() const { return inlineCount_ + more_.size(); }
  detail::SubscriptionEntry& operator[](std::size_t i) { return i < inlineCount_ ? *Inline(i) : *more_[i]; }

 private:
  static constexpr std::size_t kInline = 4;
  Entry& Inline(std::size_t i) { return *std::launder(reinterpret_cast<Entry*>(&storage_[i])); }

  struct alignas(Entry) Slot {
    unsigned char bytes[sizeof(Entry)];
  };
  Slot storage_[kInline];
  std::size_t inlineCount_ = 0;
  std::vector<Entry> more_;
};

}  // namespace

void SensorReaderBase::PublishSample(const SensorSample& sample) {
  DeliveryTargets targets;
  const SensorType type = sample.GetSensorType();
  {
    std::lock_guard<Utils::FastMutex> lock(readerMutex_);
    if (const Entries* entries = FindEntries(type)) targets.Assign(*entries);
  }
  const std::size_t count = targets.size();
  std::exception_ptr first;
  for (std::size_t i = 0; i < count; ++i) {
    detail::SubscriptionEntry& entry = targets[i];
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
