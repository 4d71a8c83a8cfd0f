// The work queue with its own worker thread that the pipeline and the recorders run on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tbb/concurrent_queue.h>

#include "logger/logger.h"
#include "utils/clock/clock_utils.h"
#include "utils/exit_gate/exit_gate.h"
#include "utils/system_utils/system_utils.h"
#include "utils/threaded_queue_processor/queue_timing.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"

namespace Ombrivance::Utils {

// A named, bounded work queue with one worker thread running an ordered list of callbacks on
// every item. Enqueue never blocks; a full queue drops the item.
template <typename T>
class ThreadedQueueProcessor {
 public:
  using Callback = std::function<void(const T&)>;

  ThreadedQueueProcessor(std::uint32_t capacity, std::string name, std::uint32_t flushTimeoutMs)
      : queue_(std::make_unique<tbb::concurrent_bounded_queue<T>>()), flushTimeoutMs_(flushTimeoutMs),
        name_(std::move(name)), capacity_(capacity) {
    queue_->set_capacity(static_cast<std::ptrdiff_t>(capacity));
    metric_ = CreateQueueTiming(name_);
  }

  ~ThreadedQueueProcessor() {
    if (metric_) metric_->Unregister();
    Stop();
  }

  ThreadedQueueProcessor(const ThreadedQueueProcessor&) = delete;
  ThreadedQueueProcessor& operator=(const ThreadedQueueProcessor&) = delete;

  void RegisterCallback(Callback callback) {
    if (running_.load()) {
      OMB_LOG_ERROR("Could not register callback! Currently in run mode!");
      return;
    }
    callbacks_.push_back(std::move(callback));
  }

  bool Start() {
    if (OnWorker()) {
      // Restarted from inside a callback: the worker simply goes on.
      running_.store(true);
      return true;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (running_.load()) return true;
    // A worker whose run was ended from inside its own callback is joined here.
    JoinWorker();
    workerDone_.store(false);
    worker_ = paneforge::StoppableThread([this] { ProcessLoop(); });
    // Waits on the flag itself rather than polling on a timer: a manual test clock must not be
    // needed for a worker to come up.
    if (!running_.load()) {
      OMB_LOG_INFO("Waiting for init to finish...");
      running_.wait(false);
    }
    return true;
  }

  bool Enqueue(const T& item) {
    if (!running_.load()) {
      OMB_LOG_ERROR("Could not queue data on processing queue! Not in run mode!");
      return false;
    }
    // A capacity of 0 refuses everything; the queue itself would hand an item straight to a
    // waiting worker.
    if (capacity_ == 0 || !queue_->try_push(item)) {
      OMB_LOG_ERROR("Could not queue data on processing queue!, Queue is full! {} elements", Size());
      return false;
    }
    WakeWorker();
    return true;
  }

  bool DiscardOldest() {
    T dropped;
    return queue_->try_pop(dropped);
  }

  bool Stop() {
    if (OnWorker()) {
      // Called from inside a callback: the worker must not join itself. It ends after the
      // callback returns; the owner's next Start, Stop or destructor joins it.
      running_.store(false);
      return true;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (!running_.load()) {
      JoinWorker();
      return true;
    }
    const std::int64_t start = GetClockNs(kClockMonotonic);
    while (Size() > 0) {
      OMB_LOG_INFO("-> Waiting for processing to finish, the queue has {} elements", Size());
      w32::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (GetClockNs(kClockMonotonic) - start > static_cast<std::int64_t>(flushTimeoutMs_) * 1'000'000) {
        OMB_LOG_INFO("-> Timeout reached, aborting processing thread");
        break;
      }
    }
    running_.store(false);
    OMB_LOG_INFO("-> Shutting down processing queue, which has {} elements", Size());
    WakeWorker();
    JoinWorker();
    OMB_LOG_INFO("Threaded queue processor stopped.");
    return true;
  }

  // Items waiting (the one in hand not counted).
  std::int64_t Size() const { return std::max<std::int64_t>(0, static_cast<std::int64_t>(queue_->size())); }
  bool IsRunning() const { return running_.load(); }
  const std::string& Name() const { return name_; }

 private:
  void JoinWorker() {
    worker_.Join();
  }

  bool OnWorker() const { return workerId_.load() == std::this_thread::get_id(); }

  // The worker sleeps on the processor's own condition rather than in the queue's blocking pop:
  // that wait lives in the queue library's statics, which a host's exit may destroy before its
  // own exit code stops the processor. Items still go through the queue's non-blocking calls.
  void WakeWorker() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (sleeping_) wake_.notify_one();
  }

  // Waits for an item; false once the run has ended.
  bool WaitPop(T& item) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (running_.load()) {
      // Pushed before the producer took this lock, or seen by it as sleeping and woken.
      if (queue_->try_pop(item)) return true;
      sleeping_ = true;
      wake_.wait(lock);
      sleeping_ = false;
    }
    return false;
  }

  void RunCallbacks(const T& item) {
    // Once the process's exit has begun to destroy the dependencies' statics, an item is dropped.
    ExitGate::Pass pass;
    if (!pass) return;
    for (const auto& callback : callbacks_) {
      // A client's callback inside the last one may have outlasted the gate.
      if (!ExitGate::Open()) return;
      // One failing callback neither ends the worker nor keeps the others from the item.
      try {
        callback(item);
      } catch (const std::exception& e) {
        OMB_LOG_ERROR("Callback of processing queue {} failed: {}", name_, e.what());
      } catch (...) {
        OMB_LOG_ERROR("Callback of processing queue {} failed: unknown exception", name_);
      }
    }
  }

  static constexpr std::uint32_t kMaxBatch = 256;
  static constexpr int kPollRounds = 64;

  // A worker that would go to sleep on an empty queue first polls it for a few rounds, giving
  // up its CPU between them: an item that arrives meanwhile (a pipeline's next frame follows its
  // match closely) is taken without waking a sleeping thread, whose futex wake-up and scheduling
  // on an idle CPU cost more than the hand-off itself. False once the rounds are spent or the
  // run has ended.
  bool PollBeforeSleeping(T& item) {
    for (int round = 0; round < kPollRounds; ++round) {
      if (queue_->try_pop(item)) return true;
      if (!running_.load()) return false;
      std::this_thread::yield();
    }
    return false;
  }

  void ProcessLoop() {
    workerId_.store(std::this_thread::get_id());
    try {
      running_.store(true);
      running_.notify_all();
      SetThreadName("Algo-" + name_);
      OMB_LOG_INFO("Threaded queue processor started.");
      while (true) {
        if (!running_.load()) break;
        T item;
        if (!PollBeforeSleeping(item) && !WaitPop(item)) {
          OMB_LOG_INFO("-> Waiting on data stopped, processing thread aborts");
          break;
        }
        if (!running_.load()) {
          OMB_LOG_INFO("-> No longer in run mode, processing thread aborts");
          break;
        }
        // Items already waiting are taken in the same run and timed in batches: a batch ends
        // where the next begins, so a busy queue costs one clock read per batch.
        std::int64_t batchStart = metric_ ? GetClockNs(kClockMonotonic) : 0;
        std::uint32_t batch = 0;
        do {
          RunCallbacks(item);
          // The first item has made what the callbacks use of the dependencies: the gate's close is
          // registered after it, so it runs before that is destroyed.
          if (!armed_) {
            armed_ = true;
            ExitGate::Arm();
          }
          if (++batch == kMaxBatch && metric_) {
            const std::int64_t now = GetClockNs(kClockMonotonic);
            metric_->Record(now - batchStart, batch);
            batchStart = now;
            batch = 0;
          }
        } while (running_.load() && queue_->try_pop(item));
        if (metric_ && batch > 0) metric_->Record(GetClockNs(kClockMonotonic) - batchStart, batch);
      }
    } catch (const std::exception& e) {
      OMB_LOG_ERROR("Processing thread of {} failed: {}", name_, e.what());
    } catch (...) {
      OMB_LOG_ERROR("Processing thread of {} failed: unknown exception", name_);
    }
    workerId_.store(std::thread::id());
    workerDone_.store(true);
  }

  std::atomic<bool> running_{false};
  std::unique_ptr<tbb::concurrent_bounded_queue<T>> queue_;
  paneforge::StoppableThread worker_;
  std::uint32_t flushTimeoutMs_;
  std::vector<Callback> callbacks_;
  std::shared_ptr<QueueTiming> metric_;
  std::string name_;
  std::uint32_t capacity_;
  std::atomic<std::thread::id> workerId_{};
  std::atomic<bool> workerDone_{true};
  std::mutex lifecycleMutex_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool sleeping_ = false;  // under wakeMutex_
  bool armed_ = false;     // the worker's
};

}  // namespace Ombrivance::Utils
