// Recording costs on the client's thread, each beside a plain baseline in the same run: the head-pose
// CSV row against a bare asynchronous spdlog logger writing the same text, and one texture frame
// (copy and two overlay lines) against one memcpy of its bytes.
#include <cstring>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "logger/logger.h"
#include "sensors/headset_frames.h"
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

}  // namespace
