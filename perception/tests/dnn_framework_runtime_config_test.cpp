// The detector runtime configuration: the client's model base path resolved by the model manager
// (one modelled machine per process, see perception/CMakeLists.txt) and the runtime section
// written into a detector's section.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "dnn_framework/utils/detector_runtime_config.h"
#include "inference_test_support.h"
#include "w32/ctl/cpuid.h"
#include "w32/ctl/display.h"
#include "w32/ctl/infer.h"

namespace fs = std::filesystem;
using namespace Ombrivance::Dnn;
namespace ctl = w32::ctl;

namespace {

class RuntimeConfig : public inference_test::InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    ctl::display::Reset();
    ctl::infer::SetDevices({"CPU", "GPU"});
    dir_ = fs::temp_directory_path() / ("dnn_runtime_config_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    InferenceTest::TearDown();
  }
  // "<tmp>/screen", with files of these endings beside it.
  std::string Base(std::initializer_list<const char*> endings) {
    for (const char* e : endings) std::ofstream(dir_ / (std::string("screen") + e)) << "x";
    return "Z:" + (dir_ / "screen").string();
  }
  fs::path dir_;
};

YAML::Node Yaml(const char* text) { return YAML::Load(text); }

}  // namespace

TEST_F(RuntimeConfig, NpuMachineResolvesEncryptedOpenVinoFiles) {
  ctl::infer::SetDevices({"CPU", "GPU", "NPU"});
  ctl::display::AddAdapter({{0x1001, 0}, "Intel(R) Iris(R) Xe Graphics",
                            "PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000&REV_01", 1});
  const std::string base = Base({".xml.enc", ".bin.enc"});
  YAML::Node client;
  client["model_path"] = base;
  client["is_encrypted"] = true;
  YAML::Node merged = YAML::Clone(client);
  ASSERT_TRUE(ResolveModelRuntime(client, merged));
  EXPECT_EQ(merged["model_path"].as<std::string>(), base + ".xml.enc");
  EXPECT_EQ(merged["weights_path"].as<std::string>(), base + ".bin.enc");
  EXPECT_EQ(merged["device"].as<std::string>(), "NPU");
  EXPECT_EQ(client["model_path"].as<std::string>(), base);  // the client's node is only read
  EXPECT_TRUE(Logged("Hardware detected: Intel CPU with Intel NPU - Runtime: OpenVINO NPU"));
  EXPECT_TRUE(Logged("Using model: " + base + ".xml.enc with device: NPU"));

  YAML::Node section = Yaml("openvino_config: {device: GPU, kept: 1}\nconfidence_threshold: 0.8");
  FillDetectorRuntimeSection(merged, section);
  EXPECT_TRUE(Logged("Detected OpenVINO model, configuring OpenVINO runtime"));
  EXPECT_EQ(section["openvino_config"]["model_path"].as<std::string>(), base + ".xml.enc");
  EXPECT_EQ(section["openvino_config"]["weights_path"].as<std::string>(), base + ".bin.enc");
  EXPECT_EQ(section["openvino_config"]["device"].as<std::string>(), "NPU");
  EXPECT_TRUE(section["openvino_config"]["is_encrypted"].as<bool>());
  EXPECT_EQ(section["openvino_config"]["kept"].as<int>(), 1);  // keys it does not write stay
  EXPECT_FALSE(section["onnx_config"].IsDefined());

  // A missing file is the manager's error; the caller reports it.
  YAML::Node missing = Yaml("is_encrypted: false");
  missing["model_path"] = "Z:" + (dir_ / "none").string();
  try {
    ResolveModelRuntime(missing, YAML::Clone(missing));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Model file does not exist: Z:" + (dir_ / "none").string() + ".xml");
  }
}

TEST_F(RuntimeConfig, DirectMLMachineLeavesAnEarlierWeightsPath) {
  ctl::cpuid::SetVendor("AuthenticAMD");
  ctl::display::AddAdapter({{0x1003, 0}, "AMD Radeon 780M", "PCI\\VEN_1002&DEV_15BF&SUBSYS_00000000&REV_C1", 1});
  const std::string base = Base({".onnx"});
  YAML::Node client;
  client["model_path"] = base;
  client["is_encrypted"] = false;
  YAML::Node merged = YAML::Clone(client);
  merged["weights_path"] = "earlier.bin";
  ASSERT_TRUE(ResolveModelRuntime(client, merged));
  EXPECT_EQ(merged["model_path"].as<std::string>(), base + ".onnx");
  EXPECT_EQ(merged["weights_path"].as<std::string>(), "earlier.bin");
  EXPECT_EQ(merged["device"].as<std::string>(), "DirectML");
  YAML::Node section(YAML::NodeType::Map);
  FillDetectorRuntimeSection(merged, section);
  EXPECT_EQ(section["onnx_config"]["model_path"].as<std::string>(), base + ".onnx");
  EXPECT_EQ(section["onnx_config"]["execution_provider"].as<std::string>(), "DirectML");
  EXPECT_EQ(section["onnx_config"]["fallback_provider"].as<std::string>(), "CPU");
  EXPECT_FALSE(section["onnx_config"]["is_encrypted"].as<bool>());
}

TEST_F(RuntimeConfig, ResolutionNeedsBothClientKeys) {
  for (const char* text : {"model_path: a", "is_encrypted: true", "{}", "text"}) {
    SCOPED_TRACE(text);
    YAML::Node merged = Yaml("model_path: kept");
    EXPECT_FALSE(ResolveModelRuntime(Yaml(text), merged));
    EXPECT_EQ(merged["model_path"].as<std::string>(), "kept");
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RuntimeConfig, SectionChoiceByClientSectionsAndModelPath) {
  struct Case {
    const char* merged;
    const char* section;  // "onnx_config" or "openvino_config"
    const char* log;
  } cases[] = {
      {"onnx_config: {model_path: u.onnx}\nopenvino_config: {model_path: u.xml}", "onnx_config",
       "Using ONNX runtime config from Unity"},
      {"openvino_config: {model_path: u.xml}", "openvino_config", "Using OpenVINO runtime config from Unity"},
      {"model_path: a.onnx.enc\nis_encrypted: true", "onnx_config", "Detected ONNX model, configuring ONNX runtime"},
      {"model_path: m.onnx.v2.xml\nis_encrypted: false", "onnx_config",
       "Detected ONNX model, configuring ONNX runtime"},
      {"model_path: aonnx\nis_encrypted: false", "openvino_config",
       "Detected OpenVINO model, configuring OpenVINO runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merged);
    Clear();
    const YAML::Node merged = Yaml(c.merged);
    YAML::Node section = Yaml("openvino_config: {device: NPU, model_path: yolov8-npu.xml}");
    FillDetectorRuntimeSection(merged, section);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_TRUE(section[c.section].IsDefined());
  }
  // A client section is taken whole.
  YAML::Node section = Yaml("openvino_config: {device: NPU, model_path: yolov8-npu.xml}");
  FillDetectorRuntimeSection(Yaml("openvino_config: {model_path: u.xml}"), section);
  EXPECT_EQ(section["openvino_config"].size(), 1u);
  // Filled from the path: the device of the merged node, else CPU.
  section = Yaml("openvino_config: {device: NPU}");
  FillDetectorRuntimeSection(Yaml("model_path: aonnx\nis_encrypted: false"), section);
  EXPECT_EQ(section["openvino_config"]["device"].as<std::string>(), "CPU");
  EXPECT_FALSE(section["openvino_config"]["weights_path"].IsDefined());
  section = YAML::Node(YAML::NodeType::Map);
  FillDetectorRuntimeSection(Yaml("model_path: m\nis_encrypted: true\ndevice: GPU\nweights_path: m.bin"), section);
  EXPECT_EQ(section["openvino_config"]["device"].as<std::string>(), "GPU");
  EXPECT_EQ(section["openvino_config"]["weights_path"].as<std::string>(), "m.bin");
}

TEST_F(RuntimeConfig, SectionFromThePathNeedsPathAndFlag) {
  for (const char* text : {"is_encrypted: true", "model_path: m", "model_path: m\nis_encrypted: maybe"}) {
    SCOPED_TRACE(text);
    YAML::Node section(YAML::NodeType::Map);
    EXPECT_THROW(FillDetectorRuntimeSection(Yaml(text), section), YAML::Exception);
  }
}
