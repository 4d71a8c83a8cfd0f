// Hardware probes for the inference runtime choice: DXGI adapters, Direct3D 12, CPU vendor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ombrivance::Dnn::HwDetect {

struct GpuAdapterInfo {
  std::string description;
  std::uint32_t vendor_id = 0;
  bool is_software = false;
};

enum class CpuVendor { Other = 0, Intel = 1, Amd = 2 };

inline constexpr std::uint32_t kVendorIntel = 0x8086;
inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorAmd = 0x1002;

std::vector<GpuAdapterInfo> EnumerateGpuAdapters();
bool HasIntelGpu();
bool HasNvidiaGpu();
bool HasAmdGpu();
// Some hardware adapter creates a Direct3D 12 device at feature level 11_0.
bool HasDirectMLCapableGpu();
CpuVendor GetCpuVendor();
bool IsIntelCpu();
bool IsAmdCpu();
// "x.xml.enc" -> "x.onnx.enc", "x.xml" -> "x.onnx"; throws std::invalid_argument otherwise.
std::string GetAMDModelPath(const std::string& openvino_model_path);

}  // namespace Ombrivance::Dnn::HwDetect
