// One modelled machine per process: the runtime choice is made once per process. CTest runs each
// case in its own process (see perception/CMakeLists.txt).
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dnn_framework/dnn_model_manager.h"
#include "dnn_framework/utils/hw_detection.h"
#include "dnn_framework/yolov8/onnx/yolov8_pose.h"
#include "dnn_framework/yolov8/openvino/yolov8_pose.h"
#include "dnn_framework/yolov8/yolov8_pose_factory.h"
#include "inference_test_support.h"
#include "w32/ctl/cpuid.h"
#include "w32/ctl/d3d12.h"
#include "w32/ctl/display.h"
#include "w32/ctl/infer.h"

namespace fs = std::filesystem;
using namespace Ombrivance::Dnn;
namespace ctl = w32::ctl;

namespace {

constexpr w32::LUID kIntel{0x1001, 0}, kNvidia{0x1002, 0}, kAmd{0x1003, 0};

void Gpu(const w32::LUID& luid, const std::string& name, const std::string& pnp) {
  ctl::display::AddAdapter({luid, name, pnp, 1});
}
void IntelGpu() { Gpu(kIntel, "Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000&REV_01"); }
void NvidiaGpu() { Gpu(kNvidia, "NVIDIA GeForce RTX 4060", "PCI\\VEN_10DE&DEV_2882&SUBSYS_00000000&REV_A1"); }
void AmdGpu() { Gpu(kAmd, "AMD Radeon 780M", "PCI\\VEN_1002&DEV_15BF&SUBSYS_00000000&REV_C1"); }

class Machine : public inference_test::InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    ctl::display::Reset();
    ctl::infer::SetDevices({"CPU", "GPU"});
    dir_ = fs::temp_directory_path() / ("dnn_machines_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    InferenceTest::TearDown();
  }
  // A base path whose files with these endings exist.
  std::string Base(std::initializer_list<const char*> endings) {
    for (const char* e : endings) std::ofstream(dir_ / (std::string("x") + e)) << "x";
    return "Z:" + (dir_ / "x").string();
  }
  void ExpectRefusedTwice() {
    const std::string refusal =
        "Unsupported hardware configuration detected. This system requires either: Intel NPU, Intel GPU, or "
        "NVIDIA/AMD GPU with DirectML support. CPU-only execution is not supported.";
    for (int i = 0; i < 2; ++i) {
      try {
        DnnModelManager::GetInstance();
        ADD_FAILURE() << "no refusal";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
    }
    EXPECT_EQ(Find(refusal).size(), 2u);
    EXPECT_GE(CountContaining("Backtrace Start"), 2);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(Machine, NpuWinsOverEveryGpu) {
  ctl::infer::SetDevices({"CPU", "GPU", "NPU"});
  IntelGpu();
  NvidiaGpu();
  const auto& m = DnnModelManager::GetInstance();
  EXPECT_EQ(m.GetRuntime(), DnnRuntime::OpenVinoNpu);
  EXPECT_EQ(m.GetHardwareConfigurationName(), "Intel CPU with Intel NPU");
  EXPECT_EQ(m.GetRuntimeName(), "OpenVINO NPU");
  EXPECT_TRUE(Logged("Intel NPU detected - using OpenVINO NPU runtime"));
  const std::string base = Base({".xml", ".bin"});
  const auto c = m.GetModelRuntimeConfig(base, false);
  EXPECT_EQ(c.device, "NPU");
  EXPECT_EQ(c.weights_path, base + ".bin");
  EXPECT_NE(dynamic_cast<Yolov8PoseOpenVino*>(Yolov8PoseFactory::Instantiate().get()), nullptr);
  EXPECT_TRUE(Logged("Using OpenVINO runtime for YOLOv8 Pose"));
}

TEST_F(Machine, IntelGpuBesideNvidia) {
  NvidiaGpu();
  IntelGpu();
  const auto& m = DnnModelManager::GetInstance();
  EXPECT_EQ(m.GetRuntime(), DnnRuntime::OpenVinoGpu);
  EXPECT_EQ(m.GetHardwareConfiguration(), HardwareConfiguration::IntelCpuWithIntelGpu);
  EXPECT_TRUE(Logged("Intel GPU detected - using OpenVINO GPU runtime"));
  const std::string base = Base({".xml.enc", ".bin.enc"});
  const auto c = m.GetModelRuntimeConfig(base, true);
  EXPECT_EQ(c.model_path, base + ".xml.enc");
  EXPECT_EQ(c.weights_path, base + ".bin.enc");
  EXPECT_EQ(c.device, "GPU");
  EXPECT_TRUE(c.is_encrypted);
  // The model file is reported first when both are missing; then the weights file.
  const std::string none = "Z:" + (dir_ / "none").string();
  try {
    m.GetModelRuntimeConfig(none, false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Model file does not exist: " + none + ".xml");
  }
  std::ofstream(dir_ / "none.xml") << "x";
  try {
    m.GetModelRuntimeConfig(none, false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Weights file does not exist: " + none + ".bin");
  }
  // The runner factory builds an initialised OpenVINO runner from the plain test model.
  auto runner = m.GetDnnRunner(inference_test::ModelBase("cls"), false);
  ASSERT_NE(runner, nullptr);
  EXPECT_TRUE(Logged("Successfully initialized OpenVINO runner with device: GPU"));
  EXPECT_EQ(runner->Infer(std::vector<float>(3 * 64 * 48, 0.0f)).size(), 3u);
}

TEST_F(Machine, NvidiaAndAmdWithOneDirect3D12Adapter) {
  NvidiaGpu();
  AmdGpu();
  ctl::d3d12::SetCreatesDevice(kNvidia, false);
  const auto& m = DnnModelManager::GetInstance();
  EXPECT_EQ(m.GetHardwareConfiguration(), HardwareConfiguration::IntelCpuWithNvidiaGpu);
  EXPECT_EQ(m.GetRuntime(), DnnRuntime::OnnxDirectML);
  EXPECT_TRUE(Logged("NVIDIA GPU with DirectML support detected - using ONNX DirectML runtime"));
  EXPECT_EQ(ctl::d3d12::LiveDevices(), 0u);
  const std::string base = Base({".onnx"});
  const auto c = m.GetModelRuntimeConfig(base, false);
  EXPECT_EQ(c.model_path, base + ".onnx");
  EXPECT_EQ(c.weights_path, "");
  EXPECT_EQ(c.device, "DirectML");
  EXPECT_NE(dynamic_cast<Yolov8PoseOnnx*>(Yolov8PoseFactory::Instantiate().get()), nullptr);
  EXPECT_TRUE(Logged("DirectML-capable hardware detected: Using ONNX runtime for YOLOv8 Pose"));
}

TEST_F(Machine, AmdAlone) {
  ctl::cpuid::SetVendor("AuthenticAMD");
  AmdGpu();
  const auto& m = DnnModelManager::GetInstance();
  EXPECT_EQ(m.GetHardwareConfigurationName(), "AMD CPU with AMD GPU");
  EXPECT_EQ(m.GetRuntimeName(), "ONNX DirectML");
  EXPECT_TRUE(Logged("AMD GPU with DirectML support detected - using ONNX DirectML runtime"));
  EXPECT_EQ(HwDetect::GetCpuVendor(), HwDetect::CpuVendor::Amd);
  EXPECT_TRUE(HwDetect::IsAmdCpu());
  EXPECT_FALSE(HwDetect::IsIntelCpu());
}

TEST_F(Machine, SoftwareAdapterOnlyIsRefused) {
  const auto adapters = HwDetect::EnumerateGpuAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].is_software);
  EXPECT_EQ(adapters[0].description, "Microsoft Basic Render Driver");
  ExpectRefusedTwice();
}

TEST_F(Machine, NvidiaWithoutDirect3D12IsRefused) {
  NvidiaGpu();
  ctl::d3d12::SetCreatesDevice(kNvidia, false);
  ExpectRefusedTwice();
  EXPECT_GT(ctl::d3d12::CreateDeviceCalls(), 0u);
}

TEST(HwDetectPaths, AmdModelPathRewrite) {
  using HwDetect::GetAMDModelPath;
  EXPECT_EQ(GetAMDModelPath("a/b.xml.enc"), "a/b.onnx.enc");
  EXPECT_EQ(GetAMDModelPath("a/b.xml"), "a/b.onnx");
  for (const char* bad : {"a/b.XML", "a/b.onnx", ""}) {
    try {
      GetAMDModelPath(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "OpenVINO model path must end with .xml or .xml.enc");
    }
  }
  EXPECT_EQ(GetHardwareConfigurationName(static_cast<HardwareConfiguration>(9)), "Unknown hardware configuration");
  EXPECT_EQ(GetRuntimeName(static_cast<DnnRuntime>(9)), "Unknown runtime");
}
