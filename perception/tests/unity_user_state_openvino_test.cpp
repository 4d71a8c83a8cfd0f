// The user-state set-up on an OpenVINO (NPU) machine: the scene model's section is built from the
// top-level device, and without one the set-up fails after one fallback line.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/user_state_detection/impl/user_state_detection.h"
#include "user_state_test_support.h"

using namespace user_state_test;
using Ombrivance::Algorithms::UserStateDetection::UserStateDetector;

namespace {

class UserStateOnOpenVino : public inference_test::InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    w32::ctl::infer::SetDevices({"CPU", "GPU", "NPU"});
    ASSERT_EQ(initialize_sensor_hub(), 0);
  }
  testsupport::TempDir dumps_{"user-state-openvino"};
};

}  // namespace

TEST_F(UserStateOnOpenVino, SceneSectionFollowsTheTopLevelDevice) {
  auto* h = create_user_state_detector();
  const std::string base = inference_test::ModelBase("scene");
  const std::string extra = "device: GPU\nscene_classifier:\n  onnx_config: {model_path: x.onnx}\n";
  ASSERT_EQ(initialize_user_state_detector(h, DetectorDocument(Win(dumps_.path()), extra).c_str()), 0) << Dump();
  EXPECT_TRUE(Logged("APSceneClassifier: Using OpenVINO runtime"));
  const YAML::Node s = reinterpret_cast<UserStateDetector*>(h)->GetEffectiveConfig()["scene_classifier"];
  EXPECT_EQ(s["openvino_config"]["model_path"].as<std::string>(), base + ".xml.enc");
  EXPECT_EQ(s["openvino_config"]["weights_path"].as<std::string>(), base + ".bin.enc");
  EXPECT_EQ(s["openvino_config"]["device"].as<std::string>(), "GPU");
  EXPECT_TRUE(s["openvino_config"]["is_encrypted"].as<bool>());
  EXPECT_FALSE(s["onnx_config"].IsDefined());  // the client's section is removed
  EXPECT_TRUE(Logged("Using OpenVINO for scene classifier: " + base + ".xml.enc"));
  // The anonymizer's models follow the manager's OpenVINO answer and keep their own keys.
  const YAML::Node face = reinterpret_cast<UserStateDetector*>(h)
                              ->GetEffectiveConfig()["ap_failure_detection"]["anonymizer"]["face_detector_config"];
  EXPECT_EQ(face["openvino_config"]["model_path"].as<std::string>(), inference_test::ModelBase("det") + ".xml.enc");
  EXPECT_EQ(face["openvino_config"]["device"].as<std::string>(), "NPU");
  EXPECT_TRUE(face["model_path"].IsDefined());
  free_user_state_detector(h);
}

TEST_F(UserStateOnOpenVino, NoDeviceFailsAfterOneFallbackLine) {
  auto* h = create_user_state_detector();
  EXPECT_EQ(initialize_user_state_detector(h, DetectorDocument(Win(dumps_.path())).c_str()), 1);
  EXPECT_EQ(CountContaining("DNN model manager error, falling back to OpenVINO: "), 1) << Dump();
  EXPECT_EQ(CountContaining("initialize_user_state_detector failed: "), 1);
  free_user_state_detector(h);
}
