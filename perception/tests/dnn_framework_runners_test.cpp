#include <stdexcept>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "dnn_framework/onnx/onnx_model_runner.h"
#include "dnn_framework/openvino/openvino_model_runner.h"
#include "dnn_framework/openvino/utils/utils.h"
#include "inference_test_support.h"
#include "quorvane/perception.h"
#include "w32/ctl/infer.h"
#include "w32/ctl/module.h"
#include "w32/ctl/setupapi.h"
#include "w32/module.h"
#include "w32/strings.h"

using namespace Ombrivance::Dnn;
using inference_test::InferenceTest;
using inference_test::ModelBase;
namespace ctl = w32::ctl;

namespace {

class NpuProbe : public InferenceTest {};

YAML::Node Ov(const std::string& stem, const std::string& device, bool encrypted) {
  YAML::Node n;
  n["device"] = device;
  n["model_path"] = ModelBase(stem) + (encrypted ? ".xml.enc" : ".xml");
  if (encrypted) n["weights_path"] = ModelBase(stem) + ".bin.enc";
  n["is_encrypted"] = encrypted;
  return n;
}

}  // namespace

TEST_F(NpuProbe, OnlyADeviceNamedExactlyNpuCounts) {
  const struct {
    std::vector<std::string> devices;
    bool npu;
  } cases[] = {{{"CPU", "GPU", "NPU.0"}, false}, {{"npu"}, false}, {{"CPU", "NPU"}, true}, {{}, false}};
  for (const auto& c : cases) {
    ctl::infer::SetDevices(c.devices);
    EXPECT_EQ(CheckOpenVINONPU(), c.npu);
    EXPECT_EQ(is_npu_available(), c.npu ? 0 : 1);
  }
  ctl::infer::SetDevicesThrow("device query broke");
  EXPECT_FALSE(CheckOpenVINONPU());
  EXPECT_EQ(is_npu_available(), 1);
  EXPECT_EQ(Find("Failed to check NPU availability: device query broke").size(), 2u);
}

TEST_F(NpuProbe, PciScanByIdOrAiBoostNameOfIntelDevicesOnly) {
  const w32::GUID kSystem = w32::GuidFromString("{4d36e97d-e325-11ce-bfc1-08002be10318}");
  const struct {
    std::vector<std::string> ids;
    std::string friendly, description;
    bool npu;
    std::string line;
  } cases[] = {
      {{"PCI\\VEN_8086&DEV_643E&SUBSYS_00000000&REV_04", "PCI\\VEN_8086&DEV_643E"}, "", "", true,
       "Detected Intel NPU by device ID: PCI\\VEN_8086&DEV_643E&SUBSYS_00000000&REV_04"},
      {{"PCI\\VEN_8086&DEV_AD1D"}, "Intel(R) AI Boost", "", true,
       "Detected Intel NPU by friendly name: Intel(R) AI Boost (hardware ID: PCI\\VEN_8086&DEV_AD1D)"},
      {{"PCI\\VEN_8086&DEV_AD1D"}, "", "Intel(R) AI Boost", true,
       "Detected Intel NPU by device description: Intel(R) AI Boost (hardware ID: PCI\\VEN_8086&DEV_AD1D)"},
      {{"PCI\\VEN_1022&DEV_1502"}, "AMD AI Boost", "AI Boost", false, ""},
      {{"USB\\VID_8086&DEV_643E"}, "", "", false, ""},
      {{"PCI\\VEN_8086&DEV_643E"}, "", "", false, ""},  // absent
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ctl::setupapi::ClearDevices();
    Clear();
    ctl::setupapi::AddDevice({kSystem, "PCI\\OTHER\\0", {"PCI\\VEN_10EC&DEV_8168"}, "Ethernet", "Ethernet", true});
    ctl::setupapi::AddDevice({kSystem, "PCI\\NPU\\" + std::to_string(i), c.ids, c.friendly, c.description, i != 5});
    EXPECT_EQ(CheckIntelNPUByDeviceID(), c.npu) << i;
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << Dump();
    }
    EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 0u);
  }
}

class OpenVinoRunner : public InferenceTest {};

TEST_F(OpenVinoRunner, NpuFallsBackToGpuAndRunsThePlainPair) {
  ctl::infer::SetDevices({"CPU", "GPU"});
  OpenVinoModelRunner runner;
  ASSERT_TRUE(runner.Initialize(Ov("cls", "NPU", false)));
  EXPECT_TRUE(Logged("Selected device: NPU"));
  EXPECT_TRUE(Logged("No NPU available, Using GPU as fallback device"));
  EXPECT_EQ(runner.GetInputShape(0), (std::vector<std::size_t>{1, 3, 64, 48}));
  EXPECT_EQ(runner.GetOutputShape(0), (std::vector<std::size_t>{1, 3}));
  const std::vector<float> out = runner.Infer(std::vector<float>(3 * 64 * 48, 0.5f));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[1], 0.7f, 1e-6);
  EXPECT_THROW(runner.Infer(std::vector<float>(3 * 64 * 48 + 1, 0.0f)), std::invalid_argument);
  EXPECT_TRUE(runner.GetInputShape(1).empty());
  EXPECT_TRUE(Logged("Input index out of range"));
}

TEST_F(OpenVinoRunner, EncryptedPairGivesThePlainOutputs) {
  OpenVinoModelRunner plain, encrypted;
  ASSERT_TRUE(plain.Initialize(Ov("det", "GPU", false)));
  ASSERT_TRUE(encrypted.Initialize(Ov("det", "GPU", true)));
  EXPECT_TRUE(Logged("Using encrypted model"));
  const std::vector<float> input(3 * 64 * 48, 0.25f);
  EXPECT_EQ(plain.Infer(input), encrypted.Infer(input));
}

TEST_F(OpenVinoRunner, ConfigurationErrorsLeaveInitialize) {
  OpenVinoModelRunner runner;
  for (const char* device : {"npu", "AUTO"}) {
    EXPECT_THROW(runner.Initialize(Ov("cls", device, false)),
                 YAML::TypedBadConversion<OpenVinoModelRunner::Device>) << device;
  }
  YAML::Node noWeights = Ov("cls", "GPU", true);
  noWeights.remove("weights_path");
  EXPECT_THROW(runner.Initialize(noWeights), YAML::BadConversion);
  EXPECT_TRUE(Logged("Couldn't find weights_path in yaml"));
  YAML::Node noDevice = Ov("cls", "GPU", false);
  noDevice.remove("device");
  EXPECT_THROW(runner.Initialize(noDevice), YAML::InvalidNode);
}

TEST_F(OpenVinoRunner, WrongKeyAndUnusableRunnerFailSoftly) {
  setenv("QUORVANE_MODEL_KEY", "ffffffffffffffffffffffffffffffff", 1);
  OpenVinoModelRunner runner;
  EXPECT_FALSE(runner.Initialize(Ov("cls", "GPU", true)));
  EXPECT_TRUE(Logged("Failed to decrypt model"));
  const auto in = runner.GetInputBuffer();
  EXPECT_EQ(in.data(), nullptr);
  EXPECT_EQ(in.size(), 0u);
  EXPECT_TRUE(Logged("Inference request is not initialized"));
  EXPECT_TRUE(runner.GetOutputShape(0).empty());
  EXPECT_TRUE(Logged("Model is not initialized"));
  ctl::infer::SetDevices({"CPU"});
  EXPECT_FALSE(runner.Initialize(Ov("cls", "GPU", false)));  // the device is absent
  EXPECT_EQ(CountContaining("Could not initialize OpenVINO environment: "), 2);
  ctl::infer::SetDevices({"CPU", "GPU"});
}

TEST_F(OpenVinoRunner, ADynamicOutputReportsTheShapeItsRunProduced) {
  ctl::infer::SetDevices({"CPU", "GPU"});
  OpenVinoModelRunner runner;
  ASSERT_TRUE(runner.Initialize(Ov("posedyn", "GPU", false))) << Dump();
  EXPECT_EQ(runner.GetOutputShape(0), (std::vector<std::size_t>{1, 11, 0}));
  EXPECT_TRUE(runner.GetOutputBuffer().empty());
  runner.RunInference();
  EXPECT_EQ(runner.GetOutputShape(0), (std::vector<std::size_t>{1, 11, 48}));
  ASSERT_EQ(runner.GetOutputBuffer().size(), 11u * 48u);
  EXPECT_NEAR(runner.GetOutputBuffer()[4 * 48], 0.8f, 1e-6);  // every anchor's score
}

class OnnxRunner : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    ctl::Modules::addModelled(u"onnxruntime.dll", {{"OrtSessionOptionsAppendExecutionProvider_DML", ctl::infer::DmlExport()}});
    ctl::infer::SetDmlRefused(false);
    ctl::Modules::clearLoadRequests();
  }
  void TearDown() override {
    ctl::Modules::remove(u"onnxruntime.dll");
    InferenceTest::TearDown();
  }
};

TEST_F(OnnxRunner, DefaultsAskForDirectMlAndDecryptTheModel) {
  OnnxModelRunner runner;
  YAML::Node n;
  n["model_path"] = ModelBase("cls") + ".onnx.enc";
  ASSERT_TRUE(runner.Initialize(n)) << Dump();
  EXPECT_TRUE(Logged("Loading encrypted ONNX model using shared decryption infrastructure"));
  EXPECT_EQ(ctl::infer::LastDmlDevice(), 0);
  const auto options = ctl::infer::LastSessionOptions();
  EXPECT_EQ(options.optimizationLevel, 99);
  EXPECT_EQ(options.providers, (std::vector<std::string>{"DmlExecutionProvider"}));
  // Loads go by full path into the library's folder only.
  const std::string dll = Ombrivance::Utils::GetDllPath();
  const std::string folder = dll.substr(0, dll.find_last_of("\\/") + 1);
  const auto loads = ctl::Modules::loadRequests();
  ASSERT_FALSE(loads.empty());
  for (const auto& l : loads) EXPECT_EQ(w32::ToUtf8(l).rfind(folder, 0), 0u) << w32::ToUtf8(l);
  const auto out = runner.Infer(std::vector<float>(3 * 64 * 48, 0.0f));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[2], 0.2f, 1e-6);
}

TEST_F(OnnxRunner, ProviderChoices) {
  const struct {
    const char* provider;
    const char* fallback;
    bool ok;
    const char* line;
  } cases[] = {
      {"CUDA", "CPU", true, "WARNING: Not using DirectML execution provider! Actual provider: CPU"},
      {"CPU", "DirectML", true, "Performance may be suboptimal on AMD systems without DirectML acceleration"},
      {"CUDA", "DirectML", false, "No suitable execution provider available"},
      {"CUDA", "CUDA", false, "No suitable execution provider available"},
  };
  for (const auto& c : cases) {
    Clear();
    OnnxModelRunner runner;
    YAML::Node n;
    n["model_path"] = ModelBase("cls") + ".onnx";
    n["is_encrypted"] = false;
    n["execution_provider"] = c.provider;
    n["fallback_provider"] = c.fallback;
    EXPECT_EQ(runner.Initialize(n), c.ok) << c.provider << "/" << c.fallback;
    EXPECT_TRUE(Logged(c.line)) << Dump();
  }
  OnnxModelRunner runner;
  YAML::Node n;
  n["model_path"] = ModelBase("cls") + ".onnx";
  n["execution_provider"] = "cpu";
  EXPECT_FALSE(runner.Initialize(n));
  EXPECT_EQ(CountContaining("Failed to initialize ONNX model runner: "), 1);
  n["execution_provider"] = "CPU";
  n["is_encrypted"] = false;
  n["model_path"] = ModelBase("none") + ".onnx";
  EXPECT_FALSE(runner.Initialize(n));
  EXPECT_TRUE(Logged("Failed to initialize ONNX model runner: Failed to open ONNX model file: " + ModelBase("none") + ".onnx"));
}

TEST_F(OnnxRunner, DirectMlModuleFailures) {
  YAML::Node n;
  n["model_path"] = ModelBase("cls") + ".onnx";
  n["is_encrypted"] = false;
  {
    OnnxModelRunner runner;
    ctl::infer::SetDmlRefused(true);
    EXPECT_FALSE(runner.Initialize(n));
    EXPECT_TRUE(Logged("OrtSessionOptionsAppendExecutionProvider_DML returned error"));
    ctl::infer::SetDmlRefused(false);
  }
  {
    OnnxModelRunner runner;
    ctl::Modules::removeExport(u"onnxruntime.dll", "OrtSessionOptionsAppendExecutionProvider_DML");
    EXPECT_FALSE(runner.Initialize(n));
    EXPECT_TRUE(Logged("DirectML EP export not found in onnxruntime DLLs. Ensure DirectML build is installed."));
  }
  {
    OnnxModelRunner runner;
    // Earlier runners left the module loaded, as the runner never unloads it.
    while (ctl::Modules::loadCount(u"onnxruntime.dll") > 0) w32::FreeLibrary(w32::GetModuleHandleW(u"onnxruntime.dll"));
    ctl::Modules::remove(u"onnxruntime.dll");
    EXPECT_FALSE(runner.Initialize(n));
    EXPECT_TRUE(Logged("onnxruntime DLLs not loaded. Ensure DirectML build DLLs are next to the binary."));
  }
}

TEST_F(OnnxRunner, DynamicBatchShapesAndOverrides) {
  OnnxModelRunner runner;
  YAML::Node n;
  n["model_path"] = ModelBase("dyn") + ".onnx";
  n["is_encrypted"] = false;
  ASSERT_TRUE(runner.Initialize(n)) << Dump();
  EXPECT_EQ(runner.GetInputBuffer().size(), 48u);
  EXPECT_EQ(runner.GetInputShape(0), (std::vector<std::int64_t>{1, 3, 4, 4}));
  runner.RunInference();
  ASSERT_EQ(runner.GetOutputBuffer().size(), 2u);
  EXPECT_NEAR(runner.GetOutputBuffer()[0], 0.5f, 1e-6);
  EXPECT_THROW(runner.Infer(std::vector<float>(49, 0.0f)), std::invalid_argument);
  EXPECT_THROW(runner.GetOutputShape(1), std::out_of_range);
  EXPECT_THROW(runner.GetInputShape(1), std::out_of_range);
  EXPECT_FALSE(runner.OverrideInputShape({}));
  EXPECT_TRUE(Logged("OverrideInputShape: new_shape is empty"));
  EXPECT_TRUE(runner.OverrideInputShape({2, 3, 4, 4}));
  EXPECT_EQ(runner.GetInputBuffer().size(), 96u);
  runner.RunInference();  // two batch entries: the output follows what the model produced
  EXPECT_EQ(runner.GetOutputBuffer().size(), 4u);
  EXPECT_EQ(runner.GetOutputShape(0), (std::vector<std::int64_t>{2, 2}));
  EXPECT_TRUE(runner.OverrideInputShape({2, 3, 8, 8}));
  EXPECT_EQ(runner.GetInputBuffer().size(), 384u);
  EXPECT_ANY_THROW(runner.RunInference());  // a fixed 4 x 4 input fed 8 x 8 fails, as the runtime does
  EXPECT_EQ(CountContaining("ONNX inference failed: "), 1);
}

TEST_F(OnnxRunner, ADynamicAnchorCountIsKnownAfterTheFirstRun) {
  OnnxModelRunner runner;
  YAML::Node n;
  n["model_path"] = ModelBase("posedyn") + ".onnx";
  n["is_encrypted"] = false;
  n["execution_provider"] = "CPU";
  ASSERT_TRUE(runner.Initialize(n)) << Dump();
  EXPECT_EQ(runner.GetOutputShape(0), (std::vector<std::int64_t>{1, 11, 1}));  // declared "anchors"
  runner.RunInference();
  EXPECT_EQ(runner.GetOutputShape(0), (std::vector<std::int64_t>{1, 11, 48}));
  EXPECT_EQ(runner.GetOutputBuffer().size(), 11u * 48u);
}
