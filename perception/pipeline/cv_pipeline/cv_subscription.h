// A subscription to a camera pipeline, held as a handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pipeline/cv_pipeline/cv_data.h"

namespace Ombrivance::ProcessingPipeline {

using CVDataCallback = std::function<void(const CVData&)>;

class CVPipeline;

namespace detail {
// One subscriber as the pipeline's hand-off sees it. Its unsubscribe clears `active` under the
// pipeline's subscriber lock, so a hand-off that copied the list before passes over it. `owner`
// is the pipeline, cleared under `ownerMutex` by its destructor: a handle reaches the pipeline
// only under that lock and never keeps it alive, so the last reference to a pipeline is never
// dropped by a handle on the pipeline's own worker.
struct CVSubscriber {
  CVSubscriber(std::uint64_t subscriberId, CVDataCallback cb, CVPipeline* pipeline)
      : id(subscriberId), callback(std::move(cb)), owner(pipeline) {}
  const std::uint64_t id;
  const CVDataCallback callback;
  std::atomic<bool> active{true};
  std::mutex ownerMutex;
  CVPipeline* owner;
};
}  // namespace detail

// Handle of one subscription (from `CVPipeline::Subscribe`): the subscription lasts while the
// handle holds it. Resetting, re-assigning or destroying the handle unsubscribes, which returns
// once a delivery to it on the worker has finished (from inside its own callback it does not
// wait); after that the subscriber is not called again. A handle may outlive its pipeline.
class CVSubscription {
 public:
  CVSubscription() = default;
  CVSubscription(CVSubscription&& other) noexcept = default;
  CVSubscription& operator=(CVSubscription&& other) noexcept;
  CVSubscription(const CVSubscription&) = delete;
  CVSubscription& operator=(const CVSubscription&) = delete;
  ~CVSubscription();

  // Subscribed: from the subscribe until the handle's reset or an unsubscribe by the id (the end
  // of the pipeline leaves it set; a reset then has nothing to remove). Another thread may ask
  // while the worker ends the subscription (an unsubscribe from its own callback).
  bool has_value() const { return entry_ != nullptr && entry_->active.load(std::memory_order_acquire); }
  explicit operator bool() const { return has_value(); }
  bool load() const { return has_value(); }

  // Unsubscribes; true when the pipeline still held the subscription and removed it.
  bool reset();
  std::uint64_t id() const { return entry_ ? entry_->id : 0; }

 private:
  friend class CVPipeline;
  explicit CVSubscription(std::shared_ptr<detail::CVSubscriber> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<detail::CVSubscriber> entry_;
};

}  // namespace Ombrivance::ProcessingPipeline
