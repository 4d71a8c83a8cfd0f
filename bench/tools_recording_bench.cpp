// Recording costs on the client's thread, each beside a plain baseline in the same run: the head-pose
// CSV row against a bare asynchronous spdlog logger writing the same text, and one texture frame
// (copy and two overlay lines) against one memcpy of its bytes. Recording throughput, each in
// rounds alternating with its baseline: IMU rows of 13 values from the first row to the closed
// file against the logging library's own asynchronous logger formatting the same values, and camera
// frames through the binary image recorder against a plain buffered write of the same bytes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "logger/logger.h"
#include "sensors/headset_frames.h"
#include "tools/cv_recorder/binary_image_recorder.h"
#include "tools/cv_recorder/csv_async_writer.h"
#include "tools/cv_recorder/sensor_csv_recorder.h"
#include "tools/texture_video_recorder/texture_video_recorder.h"

using namespace Ombrivance;
namespace fs = std::filesystem;

namespace {

fs::path Scratch(const char* name) {
  const fs::path dir = fs::temp_directory_path() / "tools_recording_bench";
  fs::create_directories(dir);
  return dir / name;
}

YAML::Node HeadposeConfig() {
  YAML::Node n;
  n["csv_path"] = "Headpose.csv";
  n["base_path"] = Scratch("").parent_path().string();
  for (const char* h : {"PositionX", "PositionY", "PositionZ", "RotationX", "RotationY", "RotationZ", "RotationW",
                        "OriginalTimestampNano", "TimestampMicros", "OriginalFrameID", "UnityFrameID"})
    n["header"].push_back(h);
  return n;
}

void BM_CsvHeadposeOnFrame(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  Tools::SensorCsvRecorder<Sensors::HeadposeFrame> rec;
  if (!rec.Initialize(HeadposeConfig())) {
    state.SkipWithError("recorder did not initialise");
    return;
  }
  Sensors::HeadposeFrame f;
  std::int64_t id = 0;
  for (auto _ : state) {
    f.unity_frame_id = ++id;
    rec.OnFrame(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CsvHeadposeOnFrame);

// Baseline: the same rows, formatted once, through a bare async logger on the shared pool.
void BM_BareAsyncLoggerRow(benchmark::State& state) {
  auto pool = spdlog::thread_pool();
  if (!pool) {
    spdlog::init_thread_pool(8192, 1);
    pool = spdlog::thread_pool();
  }
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(Scratch("baseline.csv").string(), true);
  auto logger = std::make_shared<spdlog::async_logger>("bench_baseline", sink, pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("%v");
  const std::string row = "0,0,0,0,0,0,1,0,0,0,12345";
  for (auto _ : state) logger->info(row);
  logger->flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAsyncLoggerRow);

void BM_RecordTextureFrame(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  Tools::TextureVideoRecorder rec;
  Tools::TextureVideoRecorder::Config c;
  c.output_path = Scratch("tex.mp4").string();
  c.ffmpeg_exe = "none";
  rec.Configure(c);  // never started: the queue refuses the copy, as a full one would
  std::vector<unsigned char> pixels(1920u * 1080u * 4u, 40);
  const cv::Mat image(1080, 1920, CV_8UC4, pixels.data());
  for (auto _ : state) rec.RecordFrame(image, "Frame 123\nTime 4.56 s");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_RecordTextureFrame)->Unit(benchmark::kMicrosecond);

// Baseline: one copy of the frame's 8,294,400 bytes.
void BM_TextureFrameMemcpy(benchmark::State& state) {
  std::vector<unsigned char> src(1920u * 1080u * 4u, 40), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_TextureFrameMemcpy)->Unit(benchmark::kMicrosecond);

// Seconds of one call, on the host's steady clock.
template <class Fn>
double SecondsOf(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `rounds` rounds alternating the measured side and its baseline, the two in turn going first, so a
// burst of load hits both. Counters: each side's median seconds per round, the median of the rounds'
// throughput ratios (baseline time / measured time: above 1 the recorder is faster) and the ratio
// of the totals.
template <class Measured, class Baseline>
void ReportThroughputRounds(benchmark::State& state, Measured&& measured, Baseline&& baseline, int rounds) {
  std::vector<double> m, b, ratios;
  for (int r = 0; r < rounds; ++r) {
    double cost, base;
    if (r % 2 == 0) {
      cost = SecondsOf(measured);
      base = SecondsOf(baseline);
    } else {
      base = SecondsOf(baseline);
      cost = SecondsOf(measured);
    }
    m.push_back(cost);
    b.push_back(base);
    ratios.push_back(base / std::max(cost, 1e-9));
  }
  double mt = 0, bt = 0;
  for (double x : m) mt += x;
  for (double x : b) bt += x;
  state.counters["measuredSec"] = Median(m);
  state.counters["baselineSec"] = Median(b);
  state.counters["throughputRatio"] = Median(ratios);
  state.counters["ratioOfTotals"] = bt / std::max(mt, 1e-9);
}

// Tells when the shared pool's single worker has passed a message: everything posted before it on
// the pool is then in its file.
class PassedSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++passed_;
    cv_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void Wait(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return passed_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t passed_ = 0;
};

constexpr std::int64_t kImuRows = 20000;
constexpr int kRounds = 20;

// 20,000 IMU rows of 13 values (nine floats, four counters), each round into a new file, timed from
// the first row until the file is complete and closed.
void BM_CsvImuRowsAgainstAsyncLogger(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  const std::vector<std::string> header{"GyroscopeX", "GyroscopeY", "GyroscopeZ", "AccelerometerX", "AccelerometerY",
                                        "AccelerometerZ", "MagnetometerX", "MagnetometerY", "MagnetometerZ",
                                        "OriginalTimestampNano", "TimestampMicros", "OriginalFrameID", "UnityFrameID"};
  Sensors::HeadsetImuFrame f;
  f.gyroscope = {0.0123f, -0.0456f, 0.00789f};
  f.accelerometer = {0.152f, 9.79f, -0.318f};
  auto next = [&f](std::int64_t i) {
    f.gyroscope[0] += 1e-5f;
    f.accelerometer[1] -= 1e-4f;
    f.original_timestamp_ns = 1'700'000'000'000'000'000 + 2'500'000 * i;
    f.timestamp_us = f.original_timestamp_ns / 1000;
    f.original_frame_id = i;
    f.unity_frame_id = 100 + i;
  };
  const fs::path measuredFile = Scratch("imu_measured.csv");
  const fs::path baselineFile = Scratch("imu_baseline.csv");
  // The writer's pool is the registry's; the baseline posts to the same one.
  { Tools::CSVAsyncWriter warm(Scratch("imu_warm.csv"), header); }
  const auto pool = spdlog::thread_pool();
  auto passed = std::make_shared<PassedSink>();
  auto fence = std::make_shared<spdlog::async_logger>("bench_fence", passed, pool, spdlog::async_overflow_policy::block);
  std::uint64_t fences = 0;
  auto measured = [&] {
    Tools::CSVAsyncWriter w(measuredFile, header);
    for (std::int64_t i = 0; i < kImuRows; ++i) {
      next(i);
      Tools::CsvColumns<Sensors::HeadsetImuFrame>::Write(w, f);
    }
    if (!w.Close()) state.SkipWithError("the recorder's file failed");
  };
  auto baseline = [&] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(baselineFile.string(), true);
    auto logger = std::make_shared<spdlog::async_logger>("bench_imu_baseline", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("%v", spdlog::pattern_time_type::local);
    logger->info(fmt::format("{}", fmt::join(header, ",")));
    for (std::int64_t i = 0; i < kImuRows; ++i) {
      next(i);
      logger->info("{},{},{},{},{},{},{},{},{},{},{},{},{}", f.gyroscope[0], f.gyroscope[1], f.gyroscope[2],
                   f.accelerometer[0], f.accelerometer[1], f.accelerometer[2], f.magnetometer[0], f.magnetometer[1],
                   f.magnetometer[2], static_cast<std::uint64_t>(f.original_timestamp_ns),
                   static_cast<std::uint64_t>(f.timestamp_us), static_cast<std::uint64_t>(f.original_frame_id),
                   static_cast<std::uint64_t>(f.unity_frame_id));
    }
    logger->flush();
    logger.reset();
    fence->info("passed");
    passed->Wait(++fences);
    // The worker has let go of the logger, so the file is closed here.
    sink.reset();
  };
  for (auto _ : state) ReportThroughputRounds(state, measured, baseline, kRounds);
  state.SetItemsProcessed(state.iterations() * kRounds * kImuRows);
}
BENCHMARK(BM_CsvImuRowsAgainstAsyncLogger)->Unit(benchmark::kMillisecond)->Iterations(3);

// 200 grey 640 x 480 frames (61 MB) per round into a new images file, until the file is closed.
void BM_BinaryImageFramesAgainstBufferedWrite(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  constexpr int kFrames = 200;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 4; ++i) frames.emplace_back(480, 640, CV_8UC1, cv::Scalar(40 + i));
  const fs::path folder = Scratch("images");
  fs::create_directories(folder);
  YAML::Node config;
  config["base_path"] = folder.string();
  config["path_for_recorded_images"] = "Images.bin";
  const std::string baselineFile = (folder / "Plain.bin").string();
  auto measured = [&] {
    Tools::BinaryImageRecorder rec;
    if (!rec.Initialize(config)) state.SkipWithError("recorder did not initialise");
    for (int i = 0; i < kFrames; ++i) rec.WriteFrame(frames[i % frames.size()]);
    if (!rec.Stop()) state.SkipWithError("the images file failed");
  };
  auto baseline = [&] {
    std::FILE* out = std::fopen(baselineFile.c_str(), "wb");
    if (!out) {
      state.SkipWithError("baseline file");
      return;
    }
    for (int i = 0; i < kFrames; ++i) {
      const cv::Mat& m = frames[i % frames.size()];
      std::fwrite(m.data, 1, m.total() * m.elemSize(), out);
    }
    std::fclose(out);
  };
  for (auto _ : state) ReportThroughputRounds(state, measured, baseline, kRounds);
  state.SetBytesProcessed(state.iterations() * kRounds * kFrames * 640 * 480);
}
BENCHMARK(BM_BinaryImageFramesAgainstBufferedWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
