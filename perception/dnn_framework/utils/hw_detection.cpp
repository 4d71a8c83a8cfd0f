#include "dnn_framework/utils/hw_detection.h"

#include <cstring>
#include <stdexcept>

#include "logger/logger.h"
#include "w32/d3d12.h"
#include "w32/dxgi.h"
#include "w32/intrin.h"
#include "w32/strings.h"

namespace Ombrivance::Dnn::HwDetect {
namespace {

bool HasVendor(std::uint32_t vendor) {
  for (const auto& a : EnumerateGpuAdapters()) {
    if (!a.is_software && a.vendor_id == vendor) return true;
  }
  return false;
}

// Whether any hardware adapter of a fresh factory creates the device.
bool AnyAdapterCreatesDevice() {
  w32::IDXGIFactory6* factory = nullptr;
  if (w32::FAILED(w32::CreateDXGIFactory1(w32::IDXGIFactory6::kIID, reinterpret_cast<void**>(&factory))) || !factory)
    return false;
  bool created = false;
  w32::IDXGIAdapter1* adapter = nullptr;
  for (w32::UINT i = 0; !created && factory->EnumAdapters1(i, &adapter) != w32::DXGI_ERROR_NOT_FOUND; ++i) {
    if (adapter == nullptr) continue;
    w32::DXGI_ADAPTER_DESC1 desc{};
    if (w32::SUCCEEDED(adapter->GetDesc1(&desc)) && (desc.Flags & w32::DXGI_ADAPTER_FLAG_SOFTWARE) == 0) {
      w32::ID3D12Device* device = nullptr;
      if (w32::SUCCEEDED(w32::D3D12CreateDevice(adapter, w32::D3D_FEATURE_LEVEL_11_0, w32::ID3D12Device::kIID,
                                           reinterpret_cast<void**>(&device))) &&
          device != nullptr) {
        device->Release();
        created = true;
      }
    }
    adapter->Release();
    adapter = nullptr;
  }
  factory->Release();
  return created;
}

std::string VendorText() {
  int regs[4] = {};
  w32::__cpuid(regs, 0);
  char text[13] = {};
  std::memcpy(text, &regs[1], 4);
  std::memcpy(text + 4, &regs[3], 4);
  std::memcpy(text + 8, &regs[2], 4);
  return text;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::vector<GpuAdapterInfo> EnumerateGpuAdapters() {
  std::vector<GpuAdapterInfo> out;
  w32::IDXGIFactory6* factory = nullptr;
  if (w32::FAILED(w32::CreateDXGIFactory1(w32::IDXGIFactory6::kIID, reinterpret_cast<void**>(&factory))) || !factory)
    return out;
  w32::IDXGIAdapter1* adapter = nullptr;
  for (w32::UINT i = 0; factory->EnumAdapters1(i, &adapter) != w32::DXGI_ERROR_NOT_FOUND; ++i) {
    if (adapter == nullptr) continue;
    w32::DXGI_ADAPTER_DESC1 desc{};
    adapter->GetDesc1(&desc);
    GpuAdapterInfo info;
    info.description = w32::ToUtf8(std::u16string_view(desc.Description));
    info.vendor_id = desc.VendorId;
    info.is_software = (desc.Flags & w32::DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
    out.push_back(std::move(info));
    adapter->Release();
    adapter = nullptr;
  }
  factory->Release();
  return out;
}

bool HasIntelGpu() { return HasVendor(kVendorIntel); }
bool HasNvidiaGpu() { return HasVendor(kVendorNvidia); }
bool HasAmdGpu() { return HasVendor(kVendorAmd); }

bool HasDirectMLCapableGpu() {
  for (const auto& a : EnumerateGpuAdapters()) {
    if (a.is_software) continue;
    if (AnyAdapterCreatesDevice()) return true;
  }
  return false;
}

CpuVendor GetCpuVendor() {
  const std::string v = VendorText();
  if (v == "GenuineIntel") return CpuVendor::Intel;
  if (v == "AuthenticAMD") return CpuVendor::Amd;
  return CpuVendor::Other;
}

bool IsIntelCpu() { return VendorText() == "GenuineIntel"; }
bool IsAmdCpu() { return VendorText() == "AuthenticAMD"; }

std::string GetAMDModelPath(const std::string& path) {
  if (EndsWith(path, ".xml.enc")) {
    const std::string out = path.substr(0, path.size() - 8) + ".onnx.enc";
    OMB_LOG_INFO("AMD system detected: Converting encrypted model path from '{}' to '{}'", path, out);
    return out;
  }
  if (EndsWith(path, ".xml")) {
    const std::string out = path.substr(0, path.size() - 4) + ".onnx";
    OMB_LOG_INFO("AMD system detected: Converting model path from '{}' to '{}'", path, out);
    return out;
  }
  OMB_LOG_ERROR("Invalid OpenVINO model path format: '{}'. Expected .xml or .xml.enc extension", path);
  throw std::invalid_argument("OpenVINO model path must end with .xml or .xml.enc");
}

}  // namespace Ombrivance::Dnn::HwDetect
