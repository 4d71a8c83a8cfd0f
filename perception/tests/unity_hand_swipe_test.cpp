// The hand-swipe exports under a running perception manager, fed through the frame exports with
// the moving-wrist test model (its wrist x follows the right image's mean grey level).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/hand_swipe_detector/impl/hand_swipe_detector.h"
#include "inference_test_support.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "quorvane/perception.h"
#include "testsupport/temp_dir.h"
#include "thread_support.h"
#include "w32/ctl/infer.h"

namespace fs = std::filesystem;
using Ombrivance::Algorithms::HandSwipeDetector;
using Ombrivance::ProcessingPipeline::CVPipelineProvider;
using Ombrivance::ProcessingPipeline::PipelineTypes;

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 640;

const testsupport::TempDir& Root() {
  static const testsupport::TempDir root("hand-swipe");
  return root;
}

std::string ManagerDocument() {
  return inference_test::ManagerDocument((Root() / "session").string(), "hands");
}

std::string DetectorDocument(const std::string& extra = "") {
  return "model_path: '" + inference_test::ModelBase("hand") +
         "'\n"
         "is_encrypted: false\n"
         "dump_folder: '" +
         (Root() / "dump").string() + "'\n" + extra;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Calls {
  std::mutex m;
  std::vector<HandSwipeResult> results;
  std::vector<std::string> threads;
};
Calls* g_calls = nullptr;
void OnSwipe(const HandSwipeResult* r) {
  std::lock_guard<std::mutex> lock(g_calls->m);
  g_calls->results.push_back(*r);
  g_calls->threads.push_back(threads::CurrentThreadName());
}

// The pipeline matches frames in time order, so every test stamps after the previous one: from
// 864,000 s of uptime on.
std::int64_t NextStart() {
  static std::int64_t next = 864'000LL * 1'000'000'000LL;
  const std::int64_t start = next;
  next += 10'000'000'000LL;
  return start;
}

class HandSwipeExports : public inference_test::InferenceTest {
 protected:
  static void SetUpTestSuite() {
    w32::ctl::infer::SetDevices({"CPU", "GPU", "NPU"});
    inference_test::UseTestKey();
    ASSERT_EQ(initialize_sensor_hub(), 0);
    manager_ = create_perception_manager();
    ASSERT_EQ(initialize_perception_manager(manager_, ManagerDocument().c_str()), 0);
    ASSERT_EQ(start_perception_manager(manager_), 0);
  }
  static void TearDownTestSuite() { free_perception_manager(manager_); }
  void TearDown() override { register_hand_swipe_callback(nullptr); }

  // One stereo frame and its head pose, stamped `ns`, both images painted `grey`.
  static void Feed(std::int64_t ns, int grey) {
    const UnityFrameHeader header{ns, ns / 1000, 0, 0};
    const float position[3] = {0, 0, 0};
    const float rotation[4] = {0, 0, 0, 1};
    ASSERT_EQ(update_headpose(&header, position, rotation), 0);
    const UnityCameraInfo info{3, kWidth, kHeight, 0, 0};
    std::vector<std::uint8_t> pixels(2u * kWidth * kHeight, static_cast<std::uint8_t>(grey));
    ASSERT_EQ(update_camera_frames(&header, &info, pixels.data()), 0);
  }
  // Feeds a rightward sweep, waiting for the detector after each frame; the first frame whose
  // outcome was a swipe (by polling) ends it when `poll` is set.
  static std::optional<HandSwipeResult> Sweep(HandSwipeDetectorHandle* h, std::int64_t start, bool poll,
                                              std::int64_t* lastStamp = nullptr) {
    auto* detector = reinterpret_cast<HandSwipeDetector*>(h);
    for (int i = 0; i < 7; ++i) {
      const std::uint64_t before = detector->ProcessedFrames();
      const std::int64_t ns = start + i * 100'000'000LL;
      Feed(ns, 20 + 35 * i);
      EXPECT_TRUE(threads::WaitUntil([&] { return detector->ProcessedFrames() > before; })) << i;
      if (lastStamp) *lastStamp = ns;
      HandSwipeResult r{};
      if (poll && get_hand_swipe_results(h, &r) == 0) return r;
    }
    return std::nullopt;
  }

  static PerceptionManagerHandle* manager_;
};
PerceptionManagerHandle* HandSwipeExports::manager_ = nullptr;

TEST_F(HandSwipeExports, PollingGivesTheSwipeOnceWithTheFrameStamp) {
  auto* h = create_hand_swipe_detector();
  ASSERT_EQ(initialize_hand_swipe_detector(h, DetectorDocument().c_str()), 0) << Dump();
  ASSERT_EQ(start_hand_swipe_detector(h), 0);
  EXPECT_EQ(start_hand_swipe_detector(h), 1);  // already subscribed
  std::int64_t stamp = 0;
  const auto r = Sweep(h, NextStart(), true, &stamp);
  ASSERT_TRUE(r.has_value()) << Dump();
  EXPECT_EQ(r->hand, 0);
  EXPECT_EQ(r->direction, 0);
  EXPECT_NEAR(r->angle_deg, 90.0f, 1.0f);
  EXPECT_GT(r->velocity_mps, 0.0f);
  EXPECT_EQ(r->timestamp_ns, stamp);
  HandSwipeResult again{};
  EXPECT_EQ(get_hand_swipe_results(h, &again), 1);
  EXPECT_EQ(get_hand_swipe_results(h, nullptr), 1);
  EXPECT_EQ(get_hand_swipe_results(nullptr, &again), 1);
  EXPECT_EQ(stop_hand_swipe_detector(h), 0);
  EXPECT_EQ(stop_hand_swipe_detector(h), 0);  // no longer subscribed
  EXPECT_EQ(shutdown_hand_swipe_detector(h), 0);
  free_hand_swipe_detector(h);
}

TEST_F(HandSwipeExports, CallbackTakesEverySwipeOnTheWorker) {
  Calls calls;
  g_calls = &calls;
  register_hand_swipe_callback(&OnSwipe);
  EXPECT_TRUE(Logged("Registering hand swipe callback"));
  auto* h = create_hand_swipe_detector();
  ASSERT_EQ(initialize_hand_swipe_detector(h, DetectorDocument().c_str()), 0) << Dump();
  ASSERT_EQ(start_hand_swipe_detector(h), 0);
  Sweep(h, NextStart(), false);
  {
    std::lock_guard<std::mutex> lock(calls.m);
    ASSERT_EQ(calls.results.size(), 1u) << Dump();
    EXPECT_EQ(calls.results[0].hand, 0);
    EXPECT_EQ(calls.results[0].direction, 0);
    EXPECT_EQ(calls.threads[0], "Algo-CVPipeline-hands");
  }
  EXPECT_TRUE(Logged("Calling hand swipe callback"));
  HandSwipeResult r{};
  EXPECT_EQ(get_hand_swipe_results(h, &r), 1);
  free_hand_swipe_detector(h);  // stops (unsubscribes) first
  EXPECT_TRUE(Logged("Subscriber unregistered " + std::to_string(reinterpret_cast<std::uintptr_t>(h))));
}

TEST_F(HandSwipeExports, InitialisationWritesTheMaskedConfigAndTheLogFolder) {
  auto* h = create_hand_swipe_detector();
  ASSERT_EQ(initialize_hand_swipe_detector(h, DetectorDocument("display_image_exe: viewer\nnested:\n  "
                                                               "display_image_args: a\n  kept: b\n")
                                                  .c_str()),
            0)
      << Dump();
  EXPECT_TRUE(fs::is_directory(Root() / "dump" / "hand_detector_logs"));
  const YAML::Node saved = YAML::Load(ReadFile(Root() / "dump" / "hand_swipe_detector_config.yaml"));
  for (const char* key : {"model_path", "weights_path", "is_encrypted", "dump_folder", "display_image_exe"}) {
    EXPECT_EQ(saved[key].as<std::string>(), "****") << key;
  }
  EXPECT_EQ(saved["nested"]["display_image_args"].as<std::string>(), "****");
  EXPECT_EQ(saved["nested"]["kept"].as<std::string>(), "b");
  EXPECT_EQ(saved["hand_detector"]["log_dir_path"].as<std::string>(), "****");
  EXPECT_EQ(saved["speed_thresh"].as<int>(), 250);
  // is_encrypted: false in the text still resolves the encrypted files.
  const YAML::Node effective = reinterpret_cast<HandSwipeDetector*>(h)->GetConfig();
  EXPECT_NE(effective["model_path"].as<std::string>().find(".xml.enc"), std::string::npos)
      << effective["model_path"].as<std::string>();
  EXPECT_TRUE(effective["is_encrypted"].as<bool>());
  const YAML::Node openvino = effective["hand_detector"]["openvino_config"];
  EXPECT_EQ(openvino["model_path"].as<std::string>(), effective["model_path"].as<std::string>());
  EXPECT_EQ(openvino["device"].as<std::string>(), "NPU");
  free_hand_swipe_detector(h);
}

TEST_F(HandSwipeExports, RuntimeSectionsFromTheClient) {
  // A top-level onnx_config becomes the hand detector's whatever the model path; on this
  // OpenVINO machine the detector then has no OpenVINO section of its own to load.
  auto* h = create_hand_swipe_detector();
  const std::string onnx = "onnx_config:\n  model_path: '" + inference_test::ModelBase("hand") +
                           ".onnx'\n  is_encrypted: false\n  execution_provider: CPU\n";
  EXPECT_EQ(initialize_hand_swipe_detector(h, DetectorDocument(onnx).c_str()), 1) << Dump();
  EXPECT_TRUE(Logged("Using ONNX runtime config from Unity"));
  EXPECT_TRUE(Logged("Failed to initialize hand detector"));
  const YAML::Node effective = reinterpret_cast<HandSwipeDetector*>(h)->GetConfig();
  EXPECT_EQ(effective["hand_detector"]["onnx_config"]["execution_provider"].as<std::string>(), "CPU");
  free_hand_swipe_detector(h);
}

TEST_F(HandSwipeExports, FailuresReturnOne) {
  EXPECT_EQ(initialize_hand_swipe_detector(nullptr, "a: 1"), 1);
  EXPECT_TRUE(Logged("Null instance pointer in initialize_hand_swipe_detector"));
  EXPECT_EQ(start_hand_swipe_detector(nullptr), 1);
  EXPECT_EQ(stop_hand_swipe_detector(nullptr), 1);
  EXPECT_EQ(shutdown_hand_swipe_detector(nullptr), 1);
  free_hand_swipe_detector(nullptr);
  EXPECT_TRUE(Logged("Freeing hand swipe detector instance"));

  auto* h = create_hand_swipe_detector();
  EXPECT_EQ(initialize_hand_swipe_detector(h, nullptr), 1);
  EXPECT_EQ(start_hand_swipe_detector(h), 1);  // never initialised: no tracker to reset
  EXPECT_EQ(initialize_hand_swipe_detector(h, "a: [unclosed"), 1);
  EXPECT_GE(CountContaining("[critical] [initialize_hand_swipe_detector] YAML parsing error: "), 1) << Dump();
  EXPECT_EQ(initialize_hand_swipe_detector(h, DetectorDocument("min_dt: ~\nframe_width: wide\n").c_str()), 1);
  EXPECT_EQ(start_hand_swipe_detector(h), 1);  // the failed tracker did not replace anything
  free_hand_swipe_detector(h);
}

TEST_F(HandSwipeExports, ZeroThresholdProcessesNothing) {
  auto* h = create_hand_swipe_detector();
  ASSERT_EQ(initialize_hand_swipe_detector(h, DetectorDocument("hand_detector:\n  confidence_threshold: 0\n").c_str()),
            0)
      << Dump();
  ASSERT_EQ(start_hand_swipe_detector(h), 0);
  const std::string line = "Hand detector confidence threshold is invalid (<= 0), cannot process data";
  const std::int64_t start = NextStart();
  for (int i = 0; i < 6; ++i) {
    Feed(start + i * 100'000'000LL, 20 + 35 * i);
    EXPECT_TRUE(threads::WaitUntil([&] { return static_cast<int>(Find(line).size()) > i; })) << i;
  }
  HandSwipeResult r{};
  EXPECT_EQ(get_hand_swipe_results(h, &r), 1);
  // The model runs at that threshold first and answers without an error of its own.
  EXPECT_EQ(CountContaining("failed: "), 0) << Dump();
  free_hand_swipe_detector(h);
}

TEST_F(HandSwipeExports, FreeDuringADeliveryWaitsForIt) {
  Calls calls;
  g_calls = &calls;
  std::atomic<int> seen{0};
  auto* h = create_hand_swipe_detector();
  ASSERT_EQ(initialize_hand_swipe_detector(h, DetectorDocument().c_str()), 0) << Dump();
  ASSERT_EQ(start_hand_swipe_detector(h), 0);
  const std::int64_t start = NextStart();
  std::thread feeder([&] {
    for (int i = 0; i < 20; ++i) {
      Feed(start + i * 100'000'000LL, (20 + 35 * i) % 250);
      seen = i;
    }
  });
  threads::WaitUntil([&] { return seen.load() >= 3; });
  free_hand_swipe_detector(h);
  feeder.join();
  // The freed detector is no longer a subscriber; frames keep flowing to nobody.
  auto pipeline = CVPipelineProvider::GetInstance().GetCVPipeline(PipelineTypes::kDefaultPipeline);
  ASSERT_TRUE(pipeline);
  EXPECT_FALSE(pipeline->UnregisterFromCVData(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h))));
}

}  // namespace
