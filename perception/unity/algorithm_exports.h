// The one way an algorithm's exports reach the object behind the client's handle and its place on
// the default camera pipeline: the handle cast, the null check, the pipeline look-up and the guard.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "logger/logger.h"
#include "pipeline/cv_pipeline/cv_subscription.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "unity/guarded.h"

namespace Ombrivance::Unity {

// The pipeline the client's algorithms run on; empty until the perception manager has made it.
inline std::shared_ptr<ProcessingPipeline::CVPipeline> DefaultPipeline() {
  return ProcessingPipeline::CVPipelineProvider::GetInstance().GetCVPipeline(
      ProcessingPipeline::PipelineTypes::kDefaultPipeline);
}

// What an export's body is given: the algorithm behind the handle, and its place on the default
// pipeline, where the handle's address is its subscriber id.
template <class Algorithm>
class AlgorithmCall {
 public:
  AlgorithmCall(Algorithm& object, std::uint64_t subscriberId) : algorithm(object), subscriberId_(subscriberId) {}

  Algorithm& algorithm;

  std::uint64_t SubscriberId() const { return subscriberId_; }

  // Looked up once per call.
  const std::shared_ptr<ProcessingPipeline::CVPipeline>& Pipeline() {
    if (!lookedUp_) {
      pipeline_ = DefaultPipeline();
      lookedUp_ = true;
    }
    return pipeline_;
  }

  // Subscribes `callback` into `slot`. False without a default pipeline, or when the pipeline
  // refuses the id (its warning); a slot that held a subscription then keeps it.
  bool Subscribe(ProcessingPipeline::CVSubscription& slot, ProcessingPipeline::CVDataCallback callback) {
    const auto& pipeline = Pipeline();
    if (!pipeline) return false;
    ProcessingPipeline::CVSubscription subscription = pipeline->Subscribe(std::move(callback), subscriberId_);
    if (!subscription) return false;
    slot = std::move(subscription);
    return true;
  }

  // Ends the slot's subscription; true when a pipeline removed it. A slot that holds none still
  // asks the default pipeline about the id, which answers an unknown one with its warning.
  bool Unsubscribe(ProcessingPipeline::CVSubscription& slot) {
    if (slot) return slot.reset();
    slot.reset();  // a subscription already ended by its id
    const auto& pipeline = Pipeline();
    return pipeline && pipeline->UnregisterFromCVData(subscriberId_);
  }

  // Runs `initialize` (which returns a value) while a subscribed algorithm is off the pipeline,
  // for a re-initialisation that replaces what its frames read: it is back on afterwards,
  // however `initialize` ends. An algorithm not subscribed stays so.
  template <class Initialize>
  auto OffThePipeline(ProcessingPipeline::CVSubscription& slot, const ProcessingPipeline::CVDataCallback& callback,
                      Initialize&& initialize) {
    if (!slot) return initialize();
    slot.reset();
    try {
      auto result = initialize();
      Subscribe(slot, callback);
      return result;
    } catch (...) {
      Subscribe(slot, callback);
      throw;
    }
  }

 private:
  std::uint64_t subscriberId_;
  bool lookedUp_ = false;
  std::shared_ptr<ProcessingPipeline::CVPipeline> pipeline_;
};

// The exports of one algorithm behind one opaque client handle type. The algorithm holds its
// CVSubscription and ends it first in its destructor.
template <class Algorithm, class Handle>
struct AlgorithmExports {
  using Call = AlgorithmCall<Algorithm>;

  static Algorithm* Of(Handle* handle) { return reinterpret_cast<Algorithm*>(handle); }
  static std::uint64_t SubscriberIdOf(Handle* handle) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  }

  // A new algorithm behind a new handle; null when construction throws.
  static Handle* Create(const ExportName& name, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Guarded(name, static_cast<Handle*>(nullptr), [] { return reinterpret_cast<Handle*>(new Algorithm()); },
                   file, line);
  }

  static void Destroy(Handle* handle) { delete Of(handle); }

  // Runs `body(call)` under the export's guard and returns its result. A null handle gives
  // `neutral`; an export whose failures are critical lines also logs "Null instance pointer in
  // <export>" for it.
  template <typename Neutral, typename Body, typename Result = std::invoke_result_t<Body&, Call&>>
  static Result With(const ExportName& name, Handle* handle, Neutral neutral, Body&& body,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
    return Guarded(
        name, neutral,
        [&]() -> Result {
          if (handle == nullptr) {
            LogNullHandle(name, file, line);
            return static_cast<Result>(neutral);
          }
          Call call(*Of(handle), SubscriberIdOf(handle));
          return body(call);
        },
        file, line);
  }

  // For exports without a result.
  template <typename Body>
  static void With(const ExportName& name, Handle* handle, Body&& body, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE()) noexcept {
    Guarded(
        name,
        [&] {
          if (handle == nullptr) {
            LogNullHandle(name, file, line);
            return;
          }
          Call call(*Of(handle), SubscriberIdOf(handle));
          body(call);
        },
        file, line);
  }

 private:
  static void LogNullHandle(const ExportName& name, const char* file, int line) {
    if (!name.critical || !name.logged) return;
    auto& logger = Logger::GetInstance();
    logger.Log(spdlog::source_loc{file, line, name.name}, spdlog::level::critical, "Null instance pointer in {}",
               name.name);
    logger.DumpBacktrace();
  }
};

}  // namespace Ombrivance::Unity
