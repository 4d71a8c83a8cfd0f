// The process-wide choice of inference runtime and device, made once from the hardware.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dnn_framework/dnn_runner_interface.h"

namespace Ombrivance::Dnn {

enum class HardwareConfiguration : std::int32_t {
  IntelCpuWithIntelGpu = 0,
  IntelCpuWithIntelNpu = 1,
  IntelCpuWithNvidiaGpu = 2,
  AmdCpuWithAmdGpu = 3,
  Unknown = 4,
};

enum class DnnRuntime : std::int32_t { OpenVinoNpu = 0, OpenVinoGpu = 1, OnnxDirectML = 2, OpenVinoCpuFallback = 3 };

struct ModelRuntimeConfig {
  std::string model_path;
  std::string weights_path;
  std::string device;
  DnnRuntime runtime = DnnRuntime::OpenVinoCpuFallback;
  bool is_encrypted = false;
};

std::string GetHardwareConfigurationName(HardwareConfiguration configuration);
std::string GetRuntimeName(DnnRuntime runtime);

class DnnModelManager {
 public:
  // Throws std::runtime_error on hardware without an NPU, an Intel GPU or a DirectML GPU.
  static DnnModelManager& GetInstance();

  DnnRuntime GetRuntime() const { return runtime_; }
  HardwareConfiguration GetHardwareConfiguration() const { return hardware_; }
  std::string GetHardwareConfigurationName() const { return Dnn::GetHardwareConfigurationName(hardware_); }
  std::string GetRuntimeName() const { return Dnn::GetRuntimeName(runtime_); }
  ModelRuntimeConfig GetModelRuntimeConfig(const std::string& base_path, bool is_encrypted) const;
  std::unique_ptr<IDnnRunnerInterface> GetDnnRunner(const std::string& base_path, bool is_encrypted) const;

  DnnModelManager(const DnnModelManager&) = delete;
  DnnModelManager& operator=(const DnnModelManager&) = delete;

 private:
  DnnModelManager() { DetectHardwareAndRuntime(); }
  void DetectHardwareAndRuntime();

  HardwareConfiguration hardware_ = HardwareConfiguration::Unknown;
  DnnRuntime runtime_ = DnnRuntime::OpenVinoCpuFallback;
  bool detected_ = false;
};

}  // namespace Ombrivance::Dnn
