// The user-state exports on a DirectML machine under a running perception manager, fed through the
// client's frame exports. The scene test model says "bus" on dark frames; "other" rises with the
// grey level. An "ap_failure" spy is registered first, so the detectors' own handlers are refused.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/user_state_detection/impl/anonymizer_model_config.h"
#include "algorithms/user_state_detection/impl/user_state_detection.h"
#include "data_collection/ap_detection_failure_handler.h"
#include "data_collection/data_collection_service.h"
#include "config/default_config.h"
#include "rsa_test_keys.h"
#include "testsupport/eventually.h"
#include "user_state_test_support.h"
#include "utils/file_utils/file_utils.h"
#include "utils/crypto/crypto_utils.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"

namespace fs = std::filesystem;
using namespace user_state_test;
using Ombrivance::Algorithms::UserStateDetection::ConfigureAnonymizerModels;
using Ombrivance::Algorithms::UserStateDetection::ModelPrefixFromPath;
using Ombrivance::Algorithms::UserStateDetection::UserStateDetector;
using Ombrivance::DataCollection::APDetectionFailureData;
using Ombrivance::DataCollection::CollectionItem;
using Ombrivance::DataCollection::DataCollectionService;
using testsupport::Eventually;

namespace {

UserStateDetector* Detector(UserStateDetectorHandle* h) { return reinterpret_cast<UserStateDetector*>(h); }

struct Spy : Ombrivance::DataCollection::DataHandlerInterface {
  bool Initialize(const YAML::Node&) override { return true; }
  void ProcessData(const CollectionItem& item) override {
    const auto* r = std::get_if<APDetectionFailureData>(&item);
    std::lock_guard<std::mutex> lock(m);
    types.push_back(r ? static_cast<int>(r->failure_type) : -1);
    emptyImages += r && r->image.empty();
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(m);
    return types;
  }
  std::mutex m;
  std::vector<int> types;
  int emptyImages = 0;
};

std::string OtgSection() {
  return "otg_detector:\n"
         "  otg_headpose_entry_speed_threshold: 0.5\n"
         "  otg_headpose_exit_speed_threshold: 0.25\n"
         "  otg_detection_entry_averaging_time_seconds: 1.0\n"
         "  otg_detection_exit_averaging_time_seconds: 5.0\n"
         "  sampling_frequency_hrz: 30.0\n";
}

// Every map value under one of `keys`, at any depth, reads "****"; returns how many were seen.
int ExpectMasked(const YAML::Node& node, const std::vector<std::string>& keys) {
  int seen = 0;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      const std::string key = kv.first.as<std::string>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        EXPECT_TRUE(kv.second.IsScalar() && kv.second.Scalar() == "****") << key;
        ++seen;
      } else {
        seen += ExpectMasked(kv.second, keys);
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) seen += ExpectMasked(item, keys);
  }
  return seen;
}

class UserStateExports : public inference_test::InferenceTest {
 protected:
  static void SetUpTestSuite() {
    inference_test::UseTestKey();
    spy_ = new Spy;
    DataCollectionService::GetInstance().RegisterHandler("ap_failure", std::unique_ptr<Spy>(spy_));
    ASSERT_EQ(initialize_sensor_hub(), 0);
    manager_ = create_perception_manager();
    ASSERT_EQ(initialize_perception_manager(manager_, ManagerDocument().c_str()), 0);
    ASSERT_EQ(start_perception_manager(manager_), 0);
  }
  static void TearDownTestSuite() { free_perception_manager(manager_); }
  void SetUp() override {
    InferenceTest::SetUp();
    DirectMlMachine();
    Current().store(&heard_);
  }
  void TearDown() override {
    Current().store(nullptr);
    w32::ctl::Modules::remove(u"onnxruntime.dll");
    InferenceTest::TearDown();
  }
  std::string DumpAt(const std::string& name) const { return Win(dumps_ / name); }
  UserStateDetectorHandle* Initialized(const std::string& extra = "") {
    auto* h = create_user_state_detector();
    EXPECT_EQ(initialize_user_state_detector(h, DetectorDocument(DumpAt("d"), extra).c_str()), 0) << Dump();
    return h;
  }
  // Head poses every 40 ms from `start`: `still` at x = 0, then `walking` at 1.2 m/s.
  static std::int64_t Walk(std::int64_t start, int still, int walking, float from = 0.0f,
                           const std::function<void(int)>& after = {}) {
    std::int64_t t = start;
    for (int i = 0; i < still; ++i, t += 40'000'000) FeedPose(t, from);
    for (int i = 1; i <= walking; ++i, t += 40'000'000) {
      FeedPose(t, from + 0.72f * 0.04f * static_cast<float>(i), 0.96f * 0.04f * static_cast<float>(i));
      if (after) after(i);
    }
    return t;
  }

  static PerceptionManagerHandle* manager_;
  static Spy* spy_;
  Heard heard_;
  testsupport::TempDir dumps_{"user-state-dumps"};
};
PerceptionManagerHandle* UserStateExports::manager_ = nullptr;
Spy* UserStateExports::spy_ = nullptr;

}  // namespace

TEST_F(UserStateExports, NullHandlesAndNeutralAnswers) {
  Clear();
  free_user_state_detector(nullptr);
  // Other threads of the process may log meanwhile; nothing else comes from the export or a detector.
  const auto own = [&](const std::string& line) {
    return line.find("[free_user_state_detector]") != std::string::npos || line.find("UserStateDetector") != std::string::npos;
  };
  std::vector<std::string> mine;
  for (const auto& l : log_.lines())
    if (own(l)) mine.push_back(l);
  EXPECT_EQ(mine, (std::vector<std::string>{"[info] [free_user_state_detector] Freeing User State Detection Instance"}));
  int32_t state = 7;
  EXPECT_EQ(get_user_state(nullptr, &state), 1);
  EXPECT_EQ(initialize_user_state_detector(nullptr, "a: 1"), 1);
  EXPECT_EQ(register_ap_detected_callback(nullptr, &OnAP), 1);
  EXPECT_EQ(register_user_state_detected_callback(nullptr, &OnState), 1);
  EXPECT_EQ(set_user_state_parameters(nullptr, "a: 1"), 1);
  EXPECT_EQ(reset_ap_detection(nullptr), 1);
  EXPECT_EQ(check_ap_scene(nullptr), 1);
  EXPECT_EQ(handle_ap_failure(nullptr, 0), 1);

  auto* h = create_user_state_detector();
  EXPECT_EQ(get_user_state(h, &state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(get_user_state(h, nullptr), 1);
  EXPECT_EQ(reset_ap_detection(h), 0);
  EXPECT_EQ(register_ap_detected_callback(h, nullptr), 0);
  EXPECT_EQ(set_user_state_parameters(h, "{{not yaml"), 1);
  EXPECT_TRUE(log_.containsSubstring("set_user_state_parameters failed: "));
  EXPECT_EQ(handle_ap_failure(h, 3), 1);
  EXPECT_EQ(handle_ap_failure(h, 4294967295u), 1);
  const std::size_t before = spy_->Types().size();
  for (uint32_t type : {0u, 1u, 2u}) EXPECT_EQ(handle_ap_failure(h, type), 0);
  ASSERT_TRUE(Eventually([&] { return spy_->Types().size() == before + 3; })) << Dump();
  const auto types = spy_->Types();
  EXPECT_EQ(std::vector<int>(types.begin() + static_cast<long>(before), types.end()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Find("Handling AP Failure").size(), 3u);
  free_user_state_detector(h);
}

TEST_F(UserStateExports, InitialisationOnDirectMl) {
  auto* h = Initialized();
  UserStateDetector* d = Detector(h);
  EXPECT_TRUE(d->IsRunning());
  EXPECT_TRUE(d->HasHeadposeSubscription());
  EXPECT_TRUE(fs::is_directory(dumps_ / "d" / "ap_detector_logs"));
  const YAML::Node c = d->GetEffectiveConfig();
  EXPECT_TRUE(c["is_encrypted"].as<bool>());  // the client said false
  EXPECT_EQ(c["output_path"].as<std::string>(), DumpAt("d"));
  const YAML::Node s = c["scene_classifier"];
  EXPECT_EQ(s["onnx_config"]["model_path"].as<std::string>(), inference_test::ModelBase("scene") + ".onnx.enc");
  EXPECT_EQ(s["onnx_config"]["execution_provider"].as<std::string>(), "DirectML");
  EXPECT_EQ(s["onnx_config"]["fallback_provider"].as<std::string>(), "CPU");
  EXPECT_TRUE(s["onnx_config"]["is_encrypted"].as<bool>());
  EXPECT_FALSE(s["openvino_config"].IsDefined());
  EXPECT_EQ(s["log_dir_path"].as<std::string>(), DumpAt("d") + "/ap_detector_logs");
  EXPECT_TRUE(Logged("Scene Classifier - Hardware detected: Intel CPU with NVIDIA GPU - Runtime: ONNX DirectML"));

  // The anonymizer's two sections follow the runtime too.
  const std::string det = inference_test::ModelBase("det");
  for (const char* name : {"face_detector_config", "text_detector_config"}) {
    const YAML::Node f = c["ap_failure_detection"]["anonymizer"][name];
    EXPECT_EQ(f["onnx_config"]["model_path"].as<std::string>(), det + ".onnx.enc") << name;
    EXPECT_EQ(f["onnx_config"]["execution_provider"].as<std::string>(), "DirectML");
    EXPECT_EQ(f["onnx_config"]["fallback_provider"].as<std::string>(), "CPU");
    EXPECT_TRUE(f["onnx_config"]["is_encrypted"].as<bool>());
    for (const char* gone : {"model_path", "weights_path", "device"}) EXPECT_FALSE(f[gone].IsDefined()) << gone;
    EXPECT_EQ(f["num_classes"].as<int>(), 1);  // the document says 80 for faces
    EXPECT_EQ(f["num_keypoints"].as<int>(), 0);
    EXPECT_EQ(f["confidence_threshold"].as<float>(), 0.5f);
    EXPECT_EQ(f["iou_threshold"].as<float>(), 0.45f);
    EXPECT_EQ(f["log_dir_path"].as<std::string>(), "./logs/anonymizer");
  }
  EXPECT_EQ(c["ap_failure_detection"]["anonymizer"]["face_detector_config"]["classes"].as<std::vector<std::string>>(),
            std::vector<std::string>{"person"});
  EXPECT_EQ(c["ap_failure_detection"]["anonymizer"]["text_detector_config"]["classes"].as<std::vector<std::string>>(),
            std::vector<std::string>{"text"});
  EXPECT_TRUE(Logged("Using face model prefix from config: " + det));
  EXPECT_TRUE(Logged("Face detector using ONNX/DirectML: " + det + ".onnx.enc"));

  // The saved copy masks the eight path and flag keys wherever they occur.
  const YAML::Node saved = YAML::LoadFile((dumps_ / "d" / "user_state_detection_config.yaml").string());
  const std::vector<std::string> masked{"model_path", "weights_path", "is_encrypted", "log_dir_path",
                                        "dump_folder", "output_path", "on_device_config_path", "scene_detector_path"};
  EXPECT_GE(ExpectMasked(saved, masked), 12);
  EXPECT_EQ(saved["scene_classifier"]["onnx_config"]["model_path"].as<std::string>(), "****");
  EXPECT_EQ(saved["scene_classifier"]["onnx_config"]["execution_provider"].as<std::string>(), "DirectML");
  // The detector's own handler is refused: the spy was first, and the set-up still succeeds.
  EXPECT_TRUE(Logged("Enabling AP Failure Detection"));
  EXPECT_TRUE(Logged("Handler already registered for collection type: ap_failure"));
  free_user_state_detector(h);
}

TEST_F(UserStateExports, MissingSectionsAndKeys) {
  // No IMU calibration: reported by both conversions, the set-up goes on.
  std::string doc = DetectorDocument(DumpAt("imu"));
  const auto from = doc.find("vidor_imu_calibration:");
  doc.erase(from, doc.find("ap_failure_detection:") - from);
  auto* h = create_user_state_detector();
  EXPECT_EQ(initialize_user_state_detector(h, doc.c_str()), 0) << Dump();
  EXPECT_EQ(Find("Config doesn't have imu calibration section!!").size(), 2u);
  free_user_state_detector(h);

  // No dump folder: refused before anything is made.
  Clear();
  h = create_user_state_detector();
  std::string none = DetectorDocument(DumpAt("never"));
  none.erase(0, none.find('\n') + 1);
  EXPECT_EQ(initialize_user_state_detector(h, none.c_str()), 1);
  EXPECT_EQ(Find("Didn't supply dump folder").size(), 1u);
  EXPECT_EQ(CountContaining("Backtrace Start"), 1) << Dump();  // one dump for the one critical line
  EXPECT_FALSE(Logged("APSceneClassifier: DirectML-capable hardware detected, using ONNX Runtime"));
  EXPECT_FALSE(fs::exists(dumps_ / "never"));
  EXPECT_FALSE(Detector(h)->HasHeadposeSubscription());
  free_user_state_detector(h);
}

TEST_F(UserStateExports, AnonymizerModelPrefixes) {
  EXPECT_EQ(ModelPrefixFromPath("D:/m/face.xml"), "D:/m/face");
  EXPECT_EQ(ModelPrefixFromPath("D:/m/v1.2/face"), "D:/m/v1");
  EXPECT_EQ(ModelPrefixFromPath("face"), "face");
  testsupport::TempDir models("anonymizer-models");
  models.write("a.b.onnx.enc", "x");
  models.write("face.onnx.enc", "x");
  models.write("text.onnx.enc", "x");
  const std::string m = Win(models.path());
  auto node = [&](const std::string& failure) {
    return YAML::Load("enable_ap_failure_detection: true\nap_failure_detection:\n" + failure);
  };
  // A configured prefix is used as it is; a Unity path loses its extension.
  YAML::Node c = node("  face_anonymizer_model_prefix: '" + m + "/a.b'\n  anonymizer:\n    text_detector_config:\n"
                      "      model_path: '" + m + "/text.xml'\n      device: NPU\n");
  ConfigureAnonymizerModels(c);
  EXPECT_EQ(c["ap_failure_detection"]["anonymizer"]["face_detector_config"]["onnx_config"]["model_path"].as<std::string>(),
            m + "/a.b.onnx.enc");
  EXPECT_EQ(c["ap_failure_detection"]["anonymizer"]["text_detector_config"]["onnx_config"]["model_path"].as<std::string>(),
            m + "/text.onnx.enc");
  EXPECT_FALSE(c["ap_failure_detection"]["anonymizer"]["text_detector_config"]["device"].IsDefined());
  EXPECT_TRUE(Logged("Extracted text model prefix from Unity path: " + m + "/text.xml -> " + m + "/text"));

  // The manager fails on the face model: the text model is not tried, both take the fallback.
  Clear();
  c = node("  face_anonymizer_model_prefix: '" + m + "/missing'\n  text_anonymizer_model_prefix: '" + m +
           "/text'\n  device: GPU\n");
  ConfigureAnonymizerModels(c);
  EXPECT_EQ(Find("Face/Text detector DNN model manager error, will use OpenVINO fallback: Model file does not exist: " + m +
                 "/missing.onnx.enc")
                .size(),
            1u)
      << Dump();
  EXPECT_FALSE(Logged("Text detector using ONNX/DirectML: " + m + "/text.onnx.enc"));
  EXPECT_TRUE(Logged("Face detector using fallback OpenVINO config"));
  EXPECT_TRUE(Logged("Text detector using fallback OpenVINO config"));
  const YAML::Node text = c["ap_failure_detection"]["anonymizer"]["text_detector_config"]["openvino_config"];
  EXPECT_EQ(text["model_path"].as<std::string>(), m + "/text.xml");
  EXPECT_EQ(text["weights_path"].as<std::string>(), m + "/text.bin");
  EXPECT_EQ(text["device"].as<std::string>(), "GPU");
  EXPECT_FALSE(text["is_encrypted"].as<bool>());
  // Without the prefix keys the fallback has nothing to go on.
  YAML::Node bare = node("  anonymizer:\n    face_detector_config:\n      model_path: '" + m + "/none.xml'\n");
  EXPECT_THROW(ConfigureAnonymizerModels(bare), YAML::Exception);
  // Switched off, nothing is read or written.
  YAML::Node off = YAML::Load("enable_ap_failure_detection: false\nap_failure_detection: {device: 3}\n");
  const std::string before = YAML::Dump(off);
  ConfigureAnonymizerModels(off);
  EXPECT_EQ(YAML::Dump(off), before);
}

TEST_F(UserStateExports, FallbackWithoutPrefixKeysFailsTheSetUp) {
  auto* h = create_user_state_detector();
  std::string doc = DetectorDocument(DumpAt("noprefix"));
  doc = doc.substr(0, doc.find("  face_anonymizer_model_prefix"));
  doc += "  anonymizer:\n    face_detector_config:\n      model_path: 'Z:/nowhere/face.xml'\n";
  EXPECT_EQ(initialize_user_state_detector(h, doc.c_str()), 1);
  EXPECT_TRUE(log_.containsSubstring("initialize_user_state_detector failed: "));
  free_user_state_detector(h);
}

TEST_F(UserStateExports, OnTheGoFollowsTheHeadPoses) {
  auto* h = Initialized();
  ASSERT_EQ(register_user_state_detected_callback(h, &OnState), 0);
  int32_t state = -1;
  int switchedAt = 0;
  std::int64_t t = Walk(NextStart(), 50, 13, 0.0f, [&](int i) {
    get_user_state(h, &state);
    if (state == 1 && switchedAt == 0) switchedAt = i;
  });
  // 13 samples of 1.2 m/s among 30 bring the mean to 0.52, above 0.5; the 12th gave 0.48.
  EXPECT_EQ(switchedAt, 13);
  EXPECT_EQ(heard_.States(), std::vector<int32_t>{1});
  // Registered while on the go: hears only the next change.
  ASSERT_EQ(register_user_state_detected_callback(h, &OnState), 0);
  const float x = 0.72f * 0.04f * 13.0f;
  int stoppedAt = 0;
  for (int i = 1; i <= 100 && stoppedAt == 0; ++i, t += 40'000'000) {
    FeedPose(t, x, 0.96f * 0.04f * 13.0f);
    get_user_state(h, &state);
    if (state == 0) stoppedAt = i;
  }
  // The 150-sample exit mean starts at 0.52; 78 samples at rest bring it below 0.25.
  EXPECT_EQ(stoppedAt, 78);
  EXPECT_EQ(heard_.States(), (std::vector<int32_t>{1, 0, 0}));  // the first callback twice, the second once
  free_user_state_detector(h);
}

TEST_F(UserStateExports, InitialisingTwiceLeavesOneSubscription) {
  auto* h = Initialized();
  ASSERT_EQ(initialize_user_state_detector(h, DetectorDocument(DumpAt("d")).c_str()), 0);
  int32_t state = 0;
  int switchedAt = 0;
  Walk(NextStart(), 40, 20, 0.0f, [&](int i) {
    get_user_state(h, &state);
    if (state == 1 && switchedAt == 0) switchedAt = i;
  });
  EXPECT_EQ(switchedAt, 13);  // two subscriptions would count every pose twice
  free_user_state_detector(h);
}

TEST_F(UserStateExports, ParametersReplaceTheOnTheGoTest) {
  auto* h = Initialized();
  UserStateDetector* d = Detector(h);
  ASSERT_EQ(set_user_state_parameters(h, OtgSection().c_str()), 0) << Dump();
  EXPECT_TRUE(d->HasHeadposeSubscription());
  int32_t state = 0;
  int switchedAt = 0;
  std::int64_t t = Walk(NextStart(), 40, 20, 0.0f, [&](int i) {
    get_user_state(h, &state);
    if (state == 1 && switchedAt == 0) switchedAt = i;
  });
  EXPECT_EQ(switchedAt, 13);  // the kept estimator still measures the walk
  // An unknown estimator: refused, and head poses are no longer followed.
  Clear();
  EXPECT_EQ(set_user_state_parameters(h, (OtgSection() + "velocity_estimator_type: Foo\nvelocity_estimator: {}\n").c_str()), 1);
  EXPECT_TRUE(Logged("VelocityEstimationFactory::Instantiate: Unknown velocity estimator name: Foo"));
  EXPECT_TRUE(Logged("Failed to initialize velocity estimator"));
  EXPECT_FALSE(d->HasHeadposeSubscription());
  for (int i = 0; i < 200; ++i, t += 40'000'000) FeedPose(t, 0.0f);
  get_user_state(h, &state);
  EXPECT_EQ(state, 1);  // frozen at its last value
  free_user_state_detector(h);
}

TEST_F(UserStateExports, FailedSetUpAfterSubscribingIsFreedSafely) {
  auto* h = create_user_state_detector();
  std::string doc = DetectorDocument(DumpAt("failing"));
  doc = doc.substr(0, doc.find("  face_anonymizer_model_prefix"));
  doc += "  face_anonymizer_model_prefix: 'Z:/nowhere/face'\n  text_anonymizer_model_prefix: 'Z:/nowhere/text'\n"
         "  device: GPU\n";
  EXPECT_EQ(initialize_user_state_detector(h, doc.c_str()), 1);
  EXPECT_TRUE(Logged("Failed to initialize AP Failure Detection")) << Dump();
  UserStateDetector* d = Detector(h);
  EXPECT_FALSE(d->IsRunning());
  EXPECT_TRUE(d->HasHeadposeSubscription());  // made before the handler failed
  ASSERT_EQ(register_user_state_detected_callback(h, &OnState), 0);
  free_user_state_detector(h);
  Walk(NextStart(), 10, 40);  // nothing reaches the freed detector
  EXPECT_TRUE(heard_.States().empty());
}

TEST_F(UserStateExports, TwoChecksClassifyOneFrame) {
  auto* h = Initialized();
  ASSERT_EQ(register_ap_detected_callback(h, &OnAP), 0);
  ASSERT_EQ(register_ap_detected_callback(h, &OnAP), 0);  // both hear the frame once
  EXPECT_EQ(check_ap_scene(h), 0);
  EXPECT_EQ(check_ap_scene(h), 0);
  const std::int64_t start = NextStart();
  FeedFrame(start, 0);
  ASSERT_TRUE(log_.waitForSubstring("AP Scene Detection: Unregistering from camera")) << Dump();
  EXPECT_EQ(heard_.Stamps(), (std::vector<uint64_t>{static_cast<uint64_t>(start), static_cast<uint64_t>(start)}));
  EXPECT_TRUE(Logged("AP Scene result: bus, conf: 0.9"));
  EXPECT_EQ(Find("Checking AP Scene").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Detector(h)->IsRegisteredToCamera(); }));

  // "other" best, then "other" above its threshold: no callback, and the camera is released.
  int released = 1;
  for (int grey : {255, 4}) {
    EXPECT_EQ(check_ap_scene(h), 0);
    FeedFrame(start + 33'000'000LL * (released + 1), grey);
    ++released;
    ASSERT_TRUE(Eventually([&] { return CountContaining("AP Scene Detection: Unregistering from camera") == released; }))
        << grey << Dump();
  }
  EXPECT_EQ(heard_.Stamps().size(), 2u);
  EXPECT_EQ(Find("AP Scene result: , conf: 0").size(), 2u);
  free_user_state_detector(h);
}

TEST_F(UserStateExports, ACheckRightAfterAClassificationStillGetsAFrame) {
  auto* h = Initialized();
  ASSERT_EQ(register_ap_detected_callback(h, &OnAP), 0);
  std::int64_t t = NextStart();
  for (int round = 1; round <= 5; ++round, t += 50'000'000) {
    ASSERT_EQ(check_ap_scene(h), 0);
    FeedFrame(t, 0);
    ASSERT_TRUE(Eventually([&] { return heard_.Stamps().size() == static_cast<std::size_t>(round); })) << round << Dump();
  }
  free_user_state_detector(h);
}

TEST_F(UserStateExports, ParametersChangeWhileHeadPosesArrive) {
  auto* h = Initialized();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::int64_t t = NextStart();
    for (int i = 0; !stop.load(); ++i, t += 40'000'000) FeedPose(t, 0.05f * static_cast<float>(i % 40));
  });
  for (int i = 0; i < 30; ++i) {
    const std::string extra = i % 2 ? "velocity_estimator_type: LocationBasedVelocityEstimator\n"
                                      "velocity_estimator: {resampling_frequency_hrz: 30.0}\n"
                                    : "";
    EXPECT_EQ(set_user_state_parameters(h, (OtgSection() + extra).c_str()), 0);
  }
  stop.store(true);
  feeder.join();
  free_user_state_detector(h);
}

TEST_F(UserStateExports, DormantImuPathSetsUpOnlyWhenAsked) {
  UserStateDetector d;
  YAML::Node config = YAML::Clone(Ombrivance::Config::GetDefaultConfig("user_state_detection_config.yaml"));
  EXPECT_TRUE(d.InitAPDetection(config));
  // The detector's calibration went into the low-pass section.
  EXPECT_TRUE(config["lowpass_velocity_estimator"]["vidor_imu_calibration"]["extrinsics_to_headpose"].IsDefined());
  config["lowpass_velocity_estimator_type"] = "Foo";
  EXPECT_FALSE(d.InitAPDetection(config));
  EXPECT_TRUE(Logged("Failed to initialize lowpass velocity estimator"));
  config.remove("ap_detector");
  EXPECT_THROW(d.InitAPDetection(config), YAML::Exception);
}

// Its own process (see perception/CMakeLists.txt): it starts without any camera pipeline and ends
// with the evidence archive of the frame it classified.
TEST(UserStateNoPipeline, CheckWithoutThenWithAPipelineAndTheEvidenceOfItsFrame) {
  inference_test::UseTestKey();
  testsupport::PerceptionLogCapture log{testsupport::PerceptionLogCapture::kPattern};
  DirectMlMachine();
  w32::TIME_ZONE_INFORMATION tz{};
  tz.Bias = -60;
  w32::ctl::Clock::setTimeZone(tz);
  Root().write("keys/public.pem", perception_test::TestKeys().public_pem);
  testsupport::TempDir dumps("user-state-evidence");
  ASSERT_EQ(initialize_sensor_hub(), 0);
  auto* h = create_user_state_detector();
  ASSERT_EQ(initialize_user_state_detector(h, DetectorDocument(Win(dumps.path())).c_str()), 0) << log.dump();
  Heard heard;
  Current().store(&heard);
  ASSERT_EQ(register_ap_detected_callback(h, &OnAP), 0);

  EXPECT_EQ(check_ap_scene(h), 0);
  EXPECT_TRUE(log.contains("[critical] Failed to get cv pipeline"));
  EXPECT_FALSE(Detector(h)->IsRegisteredToCamera());

  auto* manager = create_perception_manager();
  ASSERT_EQ(initialize_perception_manager(manager, ManagerDocument().c_str()), 0);
  ASSERT_EQ(start_perception_manager(manager), 0);
  // A report before any classification: the empty frame is refused by the anonymizer.
  ASSERT_EQ(handle_ap_failure(h, 2), 0);
  EXPECT_TRUE(log.waitFor("[error] Failed to process AP failure data: Input image is empty")) << log.dump();

  EXPECT_EQ(check_ap_scene(h), 0);
  const std::int64_t stamp = NextStart();
  const auto before = w32::system_clock::now();
  FeedFrame(stamp, 0);
  ASSERT_TRUE(Eventually([&] { return heard.Stamps().size() == 1; })) << log.dump();
  const auto after = w32::system_clock::now();
  EXPECT_EQ(heard.Stamps()[0], static_cast<uint64_t>(stamp));

  ASSERT_EQ(handle_ap_failure(h, 1), 0);
  const fs::path evidence = Root() / "evidence";
  std::vector<fs::path> files;
  ASSERT_TRUE(Eventually([&] {
    files.clear();
    if (fs::exists(evidence))
      for (const auto& e : fs::directory_iterator(evidence)) files.push_back(e.path());
    return files.size() == 1 && files[0].extension() == ".zip";
  })) << log.dump();
  const std::string name = files[0].filename().string();
  using Handler = Ombrivance::DataCollection::APDetectionFailureHandler;
  const std::string first = Handler::FormatStamp(before.time_since_epoch().count());
  const std::string last = Handler::FormatStamp(after.time_since_epoch().count());
  const std::string stampText = name.substr(0, first.size());
  EXPECT_TRUE(stampText == first || stampText == last) << name;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(".*_sig_([0-9a-f]{64})\\.zip")));
  std::ifstream in(files[0], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(*Ombrivance::Utils::HMAC_SHA256(bytes, QV_TEST_MODEL_KEY), m[1].str());

  Current().store(nullptr);
  free_user_state_detector(h);
  free_perception_manager(manager);
  w32::ctl::Modules::remove(u"onnxruntime.dll");
}
