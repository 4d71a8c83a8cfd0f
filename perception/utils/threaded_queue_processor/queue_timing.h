// How long a queue processor's callbacks take, for the library's metrics. The queue names only
// this interface, which observability/ implements, so it stays below the metric registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Ombrivance::Utils {

class QueueTiming {
 public:
  virtual ~QueueTiming() = default;
  // `items` handled in one run that took `totalNs` in all.
  virtual void Record(std::int64_t totalNs, std::uint32_t items) = 0;
  // Takes the metric out of the registry; a run still going may record into it after.
  virtual void Unregister() = 0;
};

// The timing of the queue named `name`; empty when the registry already holds its metric.
std::shared_ptr<QueueTiming> CreateQueueTiming(const std::string& name);

}  // namespace Ombrivance::Utils
