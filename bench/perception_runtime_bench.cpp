// Camera pipeline: match and dispatch of one 640x480 stereo frame against a plain copy of one
// frame (also timed in the same benchmark) and a bare hand-off to a sleeping thread, back to back
// and paced 2 ms apart as a camera feeds them; queue
// processor throughput against the bare bounded queue under it, each alone and in alternating
// rounds with the threads placed alike.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <tbb/concurrent_queue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/cv_pipeline/impl/cv_pipeline.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"

using namespace Ombrivance;
using Ombrivance::ProcessingPipeline::CVData;
using Ombrivance::ProcessingPipeline::CVPipeline;

namespace {

Sensors::CameraFrame Frame(const cv::Mat& image, bool right) {
  Sensors::CameraFrame f;
  f.image = image;
  f.is_right_camera = right;
  f.format = Sensors::CameraImageFormat::kGrayScale;
  return f;
}

double NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// A pipeline fed 640x480 stereo pairs, each with its head pose, and a subscriber counting what it
// delivers.
struct StereoFeed {
  CVPipeline pipeline;
  std::atomic<std::int64_t> delivered{0};
  const cv::Mat leftImage = cv::Mat(480, 640, CV_8UC1, cv::Scalar(1));
  const cv::Mat rightImage = cv::Mat(480, 640, CV_8UC1, cv::Scalar(2));
  Sensors::HeadposeFrame head;
  Sensors::CameraFrame left = Frame(leftImage, false), right = Frame(rightImage, true);
  std::int64_t t = 1'000'000'000, sent = 0;

  StereoFeed() {
    CVPipeline::Config config;
    config.cv_pipeline_id = "bench";
    config.skip_frame_heuristic = false;
    pipeline.Initialize(config);
    pipeline.RegisterToCVData([this](const CVData&) { delivered.fetch_add(1, std::memory_order_release); }, 1);
  }
  ~StereoFeed() { pipeline.UnregisterFromCVData(1); }
  // The next frame's head pose and left image.
  void SendFirstHalf() {
    t += 33'000'000;
    head.original_timestamp_ns = head.timestamp_ns = t;
    left.original_timestamp_ns = left.timestamp_ns = t;
    right.original_timestamp_ns = right.timestamp_ns = t;
    pipeline.UpdateHeadposeFrame(head);
    pipeline.UpdateCameraFrame(left);
    ++sent;
  }
  // Its right image, returning once the pair is delivered.
  void SendSecondHalfAndWait() {
    pipeline.UpdateCameraFrame(right);
    while (delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
};

// Reports the frame's wall time beside a plain copy of one frame timed right after it (ratio).
void BM_PipelineMatchAndDispatchStereo640x480(benchmark::State& state) {
  double frameNs = 0;
  const cv::Mat source(480, 640, CV_8UC1, cv::Scalar(1));
  {
    StereoFeed feed;
    const auto loopStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
      feed.SendFirstHalf();
      feed.SendSecondHalfAndWait();
    }
    frameNs = NanosSince(loopStart) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  }
  state.SetItemsProcessed(state.iterations());
  // The baseline in the same run: one frame's plain copy, over as many rounds.
  cv::Mat target(480, 640, CV_8UC1);
  const std::int64_t rounds = std::max<std::int64_t>(state.iterations(), 200);
  const auto copyStart = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < rounds; ++i) {
    source.copyTo(target);
    benchmark::DoNotOptimize(target.data);
  }
  const double copyNs = NanosSince(copyStart) / static_cast<double>(rounds);
  state.counters["frameNs"] = frameNs;
  state.counters["copyNs"] = copyNs;
  state.counters["ratio"] = frameNs / std::max(copyNs, 0.001);
}
BENCHMARK(BM_PipelineMatchAndDispatchStereo640x480)->UseRealTime();

void BM_PlainCopyOfOneFrame640x480(benchmark::State& state) {
  const cv::Mat source(480, 640, CV_8UC1, cv::Scalar(1));
  cv::Mat target(480, 640, CV_8UC1);
  for (auto _ : state) {
    source.copyTo(target);
    benchmark::DoNotOptimize(target.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCopyOfOneFrame640x480);

// A worker that sleeps on a condition between items: Hand() gives it one and returns once the
// worker has taken it, as the pipeline benchmarks wait for a delivery.
class BareHandOff {
 public:
  BareHandOff()
      : worker_([this] {
          std::unique_lock<std::mutex> lock(m_);
          for (;;) {
            cv_.wait(lock, [&] { return has_ || stop_; });
            if (stop_) return;
            has_ = false;
            taken_.fetch_add(1, std::memory_order_release);
          }
        }) {}
  ~BareHandOff() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Hand() {
    {
      std::lock_guard<std::mutex> lock(m_);
      has_ = true;
    }
    cv_.notify_one();
    ++handed_;
    while (taken_.load(std::memory_order_acquire) < handed_) std::this_thread::yield();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool has_ = false, stop_ = false;
  std::atomic<std::int64_t> taken_{0};
  std::int64_t handed_ = 0;
  std::thread worker_;
};

// One item handed to the bare worker: the cost of one wake-up of an idle thread.
void BM_BareConditionHandOff(benchmark::State& state) {
  BareHandOff bare;
  for (auto _ : state) bare.Hand();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareConditionHandOff)->UseRealTime();

// Frames 2 ms apart, as a camera feeds them, so the pipeline's worker sleeps between frames: the
// time from the stereo pair's second frame to its delivery, beside a bare hand-off to a thread
// sleeping on a condition, paced alike; the two alternate in each iteration. "vs_bare_wake_up" is
// the median of the iterations' ratios.
void BM_PipelinePacedBesideBareWakeUp(benchmark::State& state) {
  StereoFeed feed;
  BareHandOff bare;
  double pipelineNs = 0, bareNs = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    feed.SendFirstHalf();
    const auto sent = std::chrono::steady_clock::now();
    feed.SendSecondHalfAndWait();
    const double framed = NanosSince(sent);

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto handed = std::chrono::steady_clock::now();
    bare.Hand();
    const double woken = NanosSince(handed);
    pipelineNs += framed;
    bareNs += woken;
    ratios.push_back(framed / std::max(woken, 1.0));
  }
  std::sort(ratios.begin(), ratios.end());
  const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["pipeline_us"] = pipelineNs / runs / 1e3;
  state.counters["bare_wake_up_us"] = bareNs / runs / 1e3;
  state.counters["vs_bare_wake_up"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_PipelinePacedBesideBareWakeUp)->Iterations(400)->UseRealTime();

constexpr int kBatch = 4096;
constexpr std::int64_t kCapacity = 1024;

// The CPUs this program may run on (its taskset), lowest first.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

void PinCallingThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// An item below zero asks the consumer that takes it to move to CPU -item-1: the processor's
// worker can only be placed from inside its callback. Both sides check every item alike.
int PinItem(int cpu) { return -cpu - 1; }
void TakeItem(int item) {
  if (item < 0) PinCallingThread(-item - 1);
}

// What a consumer has taken, on a cache line of its own: a counter beside the queue or the
// producer's locals would make every item move their line too.
struct alignas(64) TakenCount {
  std::atomic<std::int64_t> value{0};
};

// Hands `kBatch` items in through `push` and waits until the consumer took them all, keeping at
// most the queue's capacity in flight: a refused item is a dropped item, which the processor
// reports and the bare queue does not, so no push is ever refused. `taken` is read only when
// the room counted from its last reading is used up. Nanoseconds of the batch.
template <class Push>
double FeedBatch(Push&& push, const TakenCount& taken, std::int64_t& sentSoFar) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t sent = sentSoFar;  // a local: the caller's copy may share a line the consumer reads
  std::int64_t room = 0;
  for (int i = 0; i < kBatch; ++i) {
    while (room == 0) {
      room = kCapacity - (sent - taken.value.load(std::memory_order_acquire));
      if (room == 0) std::this_thread::yield();
    }
    while (!push(i)) std::this_thread::yield();
    ++sent;
    --room;
  }
  while (taken.value.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  sentSoFar = sent;
  return NanosSince(start);
}

// Hands in one item and waits until it is taken.
template <class Push>
void FeedOne(Push&& push, int item, const TakenCount& taken, std::int64_t& sent) {
  while (!push(item)) std::this_thread::yield();
  ++sent;
  while (taken.value.load(std::memory_order_acquire) < sent) std::this_thread::yield();
}

// What both sides share: feeding and pinning through the side's own Push.
template <class Side>
struct FedSide {
  double Batch() {
    return FeedBatch([this](int i) { return Self().Push(i); }, taken, sent);
  }
  void PinConsumer(int cpu) {
    FeedOne([this](int i) { return Self().Push(i); }, PinItem(cpu), taken, sent);
  }
  TakenCount taken;
  std::int64_t sent = 0;

 private:
  Side& Self() { return static_cast<Side&>(*this); }
};

// The processor under test with a callback that counts its items.
struct ProcessorSide : FedSide<ProcessorSide> {
  ProcessorSide() : processor(kCapacity, "Bench", 5000) {
    processor.RegisterCallback([this](const int& item) {
      TakeItem(item);
      taken.value.fetch_add(1, std::memory_order_release);
    });
    processor.Start();
  }
  ~ProcessorSide() { processor.Stop(); }
  bool Push(int i) { return processor.Enqueue(i); }
  Utils::ThreadedQueueProcessor<int> processor;
};

// The baseline: the bounded queue the processor runs on, with a thread that pops and counts.
struct BareQueueSide : FedSide<BareQueueSide> {
  BareQueueSide() {
    queue.set_capacity(kCapacity);
    consumer = std::thread([this] {
      try {
        for (;;) {
          int item;
          queue.pop(item);
          TakeItem(item);
          taken.value.fetch_add(1, std::memory_order_release);
        }
      } catch (const tbb::user_abort&) {
      }
    });
  }
  ~BareQueueSide() {
    queue.abort();
    consumer.join();
  }
  bool Push(int i) { return queue.try_push(i); }
  tbb::concurrent_bounded_queue<int> queue;
  std::thread consumer;
};

// Each alone, its threads where the scheduler puts them: a consumer that lands on the
// producer's CPU runs about three times as fast as one across two CPUs, so two runs of these
// may differ by that much; the comparison below fixes the placement.
void BM_QueueProcessorItems(benchmark::State& state) {
  auto side = std::make_unique<ProcessorSide>();
  for (auto _ : state) side->Batch();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueProcessorItems)->UseRealTime();

void BM_BareBoundedQueueItems(benchmark::State& state) {
  auto side = std::make_unique<BareQueueSide>();
  for (auto _ : state) side->Batch();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareBoundedQueueItems)->UseRealTime();

// The processor's rate against the bare queue's from rounds that run one batch through each,
// the order swapped every round, so a burst of load hits both. The threads are placed on the
// program's CPUs: "cpus:2" puts the producer on the first and both consumers on the second,
// "cpus:1" all on the first. Between the two halves of a round the side just measured is given
// a moment to go to sleep, so it takes no CPU from the other's half. Counters:
// "vs_bare_queue", the median of the rounds' ratios of rates (processor over bare queue; a
// round that a burst hit counts as one); "vs_bare_queue_of_totals", the ratio of the summed
// times; each side's items per second.
void BM_QueueProcessorVsBareQueue(benchmark::State& state) {
  const std::vector<int> cpus = AllowedCpus();
  const bool apart = state.range(0) == 2;
  if (cpus.empty() || (apart && cpus.size() < 2)) {
    state.SkipWithError("needs two CPUs in the program's taskset");
    for (auto _ : state) {
    }
    return;
  }
  cpu_set_t original;
  sched_getaffinity(0, sizeof original, &original);
  PinCallingThread(cpus[0]);
  auto processor = std::make_unique<ProcessorSide>();
  auto bare = std::make_unique<BareQueueSide>();
  processor->PinConsumer(cpus[apart ? 1 : 0]);
  bare->PinConsumer(cpus[apart ? 1 : 0]);
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  double totals[2] = {0, 0};  // nanoseconds: processor, bare queue
  std::vector<double> ratios;
  bool processorFirst = true;
  for (auto _ : state) {
    double took[2] = {0, 0};
    for (int half = 0; half < 2; ++half) {
      state.PauseTiming();
      settle();
      state.ResumeTiming();
      const bool isProcessor = (half == 0) == processorFirst;
      took[isProcessor ? 0 : 1] = isProcessor ? processor->Batch() : bare->Batch();
    }
    processorFirst = !processorFirst;
    totals[0] += took[0];
    totals[1] += took[1];
    ratios.push_back(took[1] / std::max(took[0], 1.0));
  }
  processor.reset();
  bare.reset();
  sched_setaffinity(0, sizeof original, &original);
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  const double items = static_cast<double>(state.iterations()) * kBatch;
  state.counters["vs_bare_queue"] = n == 0 ? 0.0 : n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["vs_bare_queue_of_totals"] = totals[1] / std::max(totals[0], 1.0);
  state.counters["processor_items_per_s"] = items / std::max(totals[0], 1.0) * 1e9;
  state.counters["bare_queue_items_per_s"] = items / std::max(totals[1], 1.0) * 1e9;
  state.SetItemsProcessed(static_cast<std::int64_t>(items) * 2);
}
BENCHMARK(BM_QueueProcessorVsBareQueue)->ArgName("cpus")->Arg(2)->Arg(1)->Iterations(300)->UseRealTime();

}  // namespace
