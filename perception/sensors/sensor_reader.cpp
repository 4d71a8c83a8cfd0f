#include "sensors/sensor_reader.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "logger/logger.h"
#include "w32/thread.h"

namespace Ombrivance::Sensors {
namespace {

using detail::SubscriptionEntry;
using detail::SubscriptionList;

// What one publish in progress reads: the list it took and the subscription it calls. A thread's
// publishes nest when a callback publishes in turn, one frame a level.
struct PublishFrame {
  std::atomic<const SubscriptionList*> list{nullptr};
  std::atomic<const SubscriptionEntry*> entry{nullptr};
};

struct FrameChunk {
  static constexpr std::size_t kFrames = 8;
  PublishFrame frames[kFrames];
  std::atomic<FrameChunk*> next{nullptr};
};

// The frames of one outermost publish and those nested in it. Records are never freed: a thread
// takes one for its outermost publish and gives it back when that publish ends, and a writer may
// walk them all at any time. Nothing is kept for a thread between publishes, so no per-thread state
// with a destructor keeps the library mapped after its host unloads it.
struct ThreadRecord {
  FrameChunk first;
  std::size_t depth = 0;  // the owner's alone
  std::atomic<bool> owned{true};
  ThreadRecord* next = nullptr;  // set before the record is published

  PublishFrame& Frame(std::size_t level) {
    FrameChunk* chunk = &first;
    for (; level >= FrameChunk::kFrames; level -= FrameChunk::kFrames) {
      FrameChunk* more = chunk->next.load(std::memory_order_acquire);
      if (more == nullptr) {
        more = new FrameChunk;
        chunk->next.store(more, std::memory_order_release);
      }
      chunk = more;
    }
    return chunk->frames[level];
  }
  template <class Fn>
  void ForEachFrame(Fn&& fn) const {
    for (const FrameChunk* chunk = &first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire))
      for (const PublishFrame& f : chunk->frames) fn(f);
  }
  bool TryTake() {
    bool expected = false;
    return !owned.load(std::memory_order_relaxed) &&
           owned.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
};

std::atomic<ThreadRecord*> gRecords{nullptr};
// Trivially destructible, both: the record of this thread's publish in progress, and the one it had
// last, which it takes again first.
thread_local ThreadRecord* tRecord = nullptr;
thread_local ThreadRecord* tLast = nullptr;

ThreadRecord& AcquireRecord() {
  ThreadRecord* r = tLast != nullptr && tLast->TryTake() ? tLast : nullptr;
  for (ThreadRecord* c = gRecords.load(std::memory_order_acquire); r == nullptr && c != nullptr; c = c->next)
    if (c->TryTake()) r = c;
  if (r == nullptr) {
    r = new ThreadRecord;
    r->next = gRecords.load(std::memory_order_relaxed);
    while (!gRecords.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  r->depth = 0;
  tLast = r;
  return *(tRecord = r);
}

ThreadRecord& ThisThread() { return tRecord != nullptr ? *tRecord : AcquireRecord(); }

template <class Fn>
void ForEachFrame(Fn&& fn) {
  for (ThreadRecord* r = gRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) r->ForEachFrame(fn);
}

// Keeps the compiler from moving a frame's store past the load after it; the processor's order is
// the writer's to force, through FlushProcessWriteBuffers, before it reads the frames.
inline void OrderAgainstFlush() { std::atomic_signal_fence(std::memory_order_seq_cst); }

bool DeliveringOnThisThread(const SubscriptionEntry* entry) {
  ThreadRecord* r = tRecord;
  if (r == nullptr) return false;
  for (std::size_t level = 0; level < r->depth; ++level)
    if (r->Frame(level).entry.load(std::memory_order_relaxed) == entry) return true;
  return false;
}

bool DeliveringOnAnyThread(const SubscriptionEntry* entry) {
  bool found = false;
  ForEachFrame([&](const PublishFrame& f) { found = found || f.entry.load(std::memory_order_acquire) == entry; });
  return found;
}

// Takes this thread's next frame for one publish and gives it back, however the publish ends.
class FrameScope {
 public:
  FrameScope() : record_(ThisThread()), frame_(record_.Frame(record_.depth)) { ++record_.depth; }
  ~FrameScope() {
    frame_.entry.store(nullptr, std::memory_order_release);
    frame_.list.store(nullptr, std::memory_order_release);
    if (--record_.depth == 0) {
      // The outermost publish has ended: the record goes back for any thread to take.
      tRecord = nullptr;
      record_.owned.store(false, std::memory_order_release);
    }
  }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  PublishFrame& frame() { return frame_; }

 private:
  ThreadRecord& record_;
  PublishFrame& frame_;
};

}  // namespace

SensorReaderBase::~SensorReaderBase() {
  // No publish runs on a reader that is being destroyed. Handles that outlive it no longer reach
  // it; a reset under way finishes first.
  std::unordered_set<SubscriptionEntry*> entries;
  auto collect = [&](const List* list) {
    if (list != nullptr)
      for (const auto& entry : list->entries) entries.insert(entry.get());
  };
  for (Slot& slot : knownTypes_) collect(slot.load(std::memory_order_relaxed));
  for (auto& [type, slot] : otherTypes_) collect(slot->load(std::memory_order_relaxed));
  for (const List* list : retired_) collect(list);
  for (SubscriptionEntry* entry : entries) {
    std::lock_guard<std::mutex> lock(entry->ownerMutex);
    entry->owner = nullptr;
  }
  for (Slot& slot : knownTypes_) delete slot.load(std::memory_order_relaxed);
  for (auto& [type, slot] : otherTypes_) delete slot->load(std::memory_order_relaxed);
  for (const List* list : retired_) delete list;
}

SensorReaderBase::Slot& SensorReaderBase::SlotOf(SensorType type) {
  const auto index = static_cast<std::size_t>(type);
  if (index < kKnownTypes) return knownTypes_[index];
  auto& slot = otherTypes_[type];
  if (!slot) slot = std::make_unique<Slot>(nullptr);
  return *slot;
}

const SensorReaderBase::Slot* SensorReaderBase::FindOtherSlot(SensorType type) const {
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  const auto it = otherTypes_.find(type);
  return it == otherTypes_.end() ? nullptr : it->second.get();
}

void SensorReaderBase::Replace(Slot& slot, std::unique_ptr<List> next) {
  if (next && next->entries.empty()) next.reset();  // a publish to nobody reads nothing
  if (const List* old = slot.exchange(next.release(), std::memory_order_acq_rel)) retired_.push_back(old);
}

void SensorReaderBase::FreeUnreadLists() {
  std::vector<const List*> candidates;
  {
    std::lock_guard<Utils::FastMutex> lock(readerMutex_);
    candidates.swap(retired_);
  }
  if (candidates.empty()) return;
  // Every publish that took one of these lists before it was replaced now shows it in its frame.
  w32::FlushProcessWriteBuffers();
  std::unordered_set<const List*> read;
  ForEachFrame([&](const PublishFrame& f) {
    if (const List* list = f.list.load(std::memory_order_acquire)) read.insert(list);
  });
  std::vector<const List*> keep, unread;
  for (const List* list : candidates) (read.count(list) ? keep : unread).push_back(list);
  if (!keep.empty()) {
    std::lock_guard<Utils::FastMutex> lock(readerMutex_);
    retired_.insert(retired_.end(), keep.begin(), keep.end());
  }
  // Outside the lock: the last reference to a subscription may take its callback's state with it.
  for (const List* list : unread) delete list;
}

SensorSubscription SensorReaderBase::AddSubscription(SensorType type, SensorCallback callback) {
  auto entry = std::make_shared<SubscriptionEntry>(type, std::move(callback), this);
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  Slot& slot = SlotOf(type);
  auto next = std::make_unique<List>();
  if (const List* current = slot.load(std::memory_order_relaxed)) next->entries = current->entries;
  next->entries.push_back(entry);  // after the type's existing entries
  Replace(slot, std::move(next));
  return SensorSubscription(std::move(entry));
}

bool SensorReaderBase::EraseSubscription(const SensorSubscription& subscription, SensorType& type) {
  if (!subscription.entry_) return false;
  type = subscription.entry_->type;
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  Slot& slot = SlotOf(type);
  const List* current = slot.load(std::memory_order_relaxed);
  if (current == nullptr) return false;
  const auto& entries = current->entries;
  const auto it = std::find(entries.begin(), entries.end(), subscription.entry_);
  if (it == entries.end()) return false;
  auto next = std::make_unique<List>();
  next->entries.reserve(entries.size() - 1);
  next->entries.insert(next->entries.end(), entries.begin(), it);
  next->entries.insert(next->entries.end(), it + 1, entries.end());
  subscription.entry_->active.store(false, std::memory_order_release);
  Replace(slot, std::move(next));
  return true;
}

std::size_t SensorReaderBase::CountSubscriptions(SensorType type) const {
  const Slot* slot = FindSlot(type);
  if (slot == nullptr) return 0;
  std::lock_guard<Utils::FastMutex> lock(readerMutex_);
  const List* list = slot->load(std::memory_order_relaxed);
  return list == nullptr ? 0 : list->entries.size();
}

void SensorReaderBase::WaitForDeliveries(const SensorSubscription& subscription) {
  const SubscriptionEntry* entry = subscription.entry_.get();
  if (entry == nullptr) return;
  // From inside its own callback: waiting would never end. The lists go at a later unsubscribe.
  if (DeliveringOnThisThread(entry)) return;
  // The flag is cleared: a publish that had not shown this subscription in its frame by now
  // reads it cleared and passes over it.
  w32::FlushProcessWriteBuffers();
  while (DeliveringOnAnyThread(entry)) std::this_thread::yield();
  FreeUnreadLists();
}

bool SensorReaderBase::UnregisterSensor(const SensorSubscription& subscription) {
  SensorType type;
  if (!EraseSubscription(subscription, type)) return false;
  WaitForDeliveries(subscription);
  return true;
}

SensorSubscription SensorReaderBase::RegisterSensor(SensorType type, SensorCallback callback) {
  return AddSubscription(type, std::move(callback));
}

void SensorReaderBase::Deliver(SensorType type, const SensorSample& sample) {
  const Slot* slot = FindSlot(type);
  if (slot == nullptr) return;
  const List* list = slot->load(std::memory_order_acquire);
  if (list == nullptr) return;
  FrameScope scope;
  PublishFrame& frame = scope.frame();
  // Shown in the frame, then read again: a list replaced in between may already be freed.
  for (;;) {
    frame.list.store(list, std::memory_order_release);
    OrderAgainstFlush();
    const List* again = slot->load(std::memory_order_acquire);
    if (again == list) break;
    if (again == nullptr) return;
    list = again;
  }
  std::exception_ptr first;
  for (const auto& entry : list->entries) {
    // Shown before the flag is read: an unsubscribe that cleared the flag first then sees the
    // frame and waits, one that clears it later is seen here.
    frame.entry.store(entry.get(), std::memory_order_release);
    OrderAgainstFlush();
    if (!entry->active.load(std::memory_order_acquire)) continue;
    try {
      entry->callback(sample);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

SensorSubscription& SensorSubscription::operator=(SensorSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

SensorSubscription::~SensorSubscription() { reset(); }

bool SensorSubscription::reset() {
  if (!entry_) return false;
  // The entry outlives the handle's reference until the unsubscribe is over.
  const std::shared_ptr<SubscriptionEntry> entry = entry_;
  bool removed = false;
  if (entry->active.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(entry->ownerMutex);
    // A reader already destroyed delivers nothing any more.
    if (SensorReaderBase* reader = entry->owner) {
      // The owner frees what the callback reaches once this returns: a failure is logged here.
      try {
        removed = reader->UnregisterSensor(*this);
      } catch (const std::exception& e) {
        OMB_LOG_ERROR("Unsubscribing from {} failed: {}", SensorTypeName(entry->type), e.what());
      } catch (...) {
        OMB_LOG_ERROR("Unsubscribing from {} failed: unknown exception", SensorTypeName(entry->type));
      }
    }
  }
  entry_.reset();
  return removed;
}

}  // namespace Ombrivance::Sensors
