// Camera pipeline: match and dispatch of one 640x480 stereo frame against a plain copy of one
// frame (also timed in the same benchmark) and a bare hand-off to a sleeping thread; queue processor throughput against the bare
// bounded queue under it.
#include <benchmark/benchmark.h>
#include <tbb/concurrent_queue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Reports the frame's wall time beside a plain copy of one frame timed right after it (ratio).
void BM_PipelineMatchAndDispatchStereo640x480(benchmark::State& state) {
  CVPipeline pipeline;
  CVPipeline::Config config;
  config.cv_pipeline_id = "bench";
  config.skip_frame_heuristic = false;
  pipeline.Initialize(config);
  std::atomic<std::int64_t> delivered{0};
  pipeline.RegisterToCVData([&](const CVData& d) { delivered.fetch_add(1, std::memory_order_release); }, 1);
  const cv::Mat leftImage(480, 640, CV_8UC1, cv::Scalar(1));
  const cv::Mat rightImage(480, 640, CV_8UC1, cv::Scalar(2));
  Sensors::HeadposeFrame head;
  auto left = Frame(leftImage, false);
  auto right = Frame(rightImage, true);
  std::int64_t t = 1'000'000'000;
  std::int64_t expected = 0;
  const auto loopStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    t += 33'000'000;
    head.original_timestamp_ns = head.timestamp_ns = t;
    left.original_timestamp_ns = left.timestamp_ns = t;
    right.original_timestamp_ns = right.timestamp_ns = t;
    pipeline.UpdateHeadposeFrame(head);
    pipeline.UpdateCameraFrame(left);
    pipeline.UpdateCameraFrame(right);
    ++expected;
    while (delivered.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  const double frameNs = NanosSince(loopStart) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
  pipeline.UnregisterFromCVData(1);
  // The baseline in the same run: one frame's plain copy, over as many rounds.
  cv::Mat target(480, 640, CV_8UC1);
  const std::int64_t rounds = std::max<std::int64_t>(state.iterations(), 200);
  const auto copyStart = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < rounds; ++i) {
    leftImage.copyTo(target);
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

// One item handed to a worker that sleeps on a condition between items, waited for as the
// pipeline benchmark waits for its delivery: the cost of one wake-up of an idle thread.
void BM_BareConditionHandOff(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool has = false, stop = false;
  std::atomic<std::int64_t> delivered{0};
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return has || stop; });
      if (stop) return;
      has = false;
      delivered.fetch_add(1, std::memory_order_release);
    }
  });
  std::int64_t expected = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(m);
      has = true;
    }
    cv.notify_one();
    ++expected;
    while (delivered.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareConditionHandOff)->UseRealTime();

constexpr int kBatch = 4096;

void BM_QueueProcessorItems(benchmark::State& state) {
  std::atomic<std::int64_t> processed{0};
  Utils::ThreadedQueueProcessor<int> processor(1024, "Bench", 5000);
  processor.RegisterCallback([&](const int&) { processed.fetch_add(1, std::memory_order_release); });
  processor.Start();
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (!processor.Enqueue(i)) std::this_thread::yield();
    }
    expected += kBatch;
    while (processed.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  processor.Stop();
}
BENCHMARK(BM_QueueProcessorItems)->UseRealTime();

void BM_BareBoundedQueueItems(benchmark::State& state) {
  tbb::concurrent_bounded_queue<int> queue;
  queue.set_capacity(1024);
  std::atomic<std::int64_t> processed{0};
  std::thread consumer([&] {
    try {
      for (;;) {
        int v;
        queue.pop(v);
        processed.fetch_add(1, std::memory_order_release);
      }
    } catch (const tbb::user_abort&) {
    }
  });
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (!queue.try_push(i)) std::this_thread::yield();
    }
    expected += kBatch;
    while (processed.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  queue.abort();
  consumer.join();
}
BENCHMARK(BM_BareBoundedQueueItems)->UseRealTime();

}  // namespace
