#include "utils/threaded_queue_processor/queue_timing.h"

#include "observability/observability_manager.h"

namespace Ombrivance::Utils {

namespace {

class TimerQueueTiming : public QueueTiming {
 public:
  explicit TimerQueueTiming(std::shared_ptr<Observability::TimerEMA> timer) : timer_(std::move(timer)) {}
  void Record(std::int64_t totalNs, std::uint32_t items) override { timer_->Record(totalNs, items); }
  void Unregister() override { timer_->Unregister(); }

 private:
  std::shared_ptr<Observability::TimerEMA> timer_;
};

}  // namespace

std::shared_ptr<QueueTiming> CreateQueueTiming(const std::string& name) {
  auto timer = Observability::CreateTimerEMA("perception.processor_" + name + ".processing_time_ms",
                                             "Time it takes the queued processor to handle computation");
  if (!timer) return {};
  return std::make_shared<TimerQueueTiming>(std::move(timer));
}

}  // namespace Ombrivance::Utils
