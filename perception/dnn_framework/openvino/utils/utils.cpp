#include "dnn_framework/openvino/utils/utils.h"

#include <exception>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "w32/openvino.h"
#include "w32/setupapi.h"

namespace ov = w32::ov;

namespace Ombrivance::Dnn {

bool CheckOpenVINONPU() {
  try {
    ov::Core core("");
    const std::vector<std::string> devices = core.get_available_devices();
    for (const auto& d : devices) {
      if (d == "NPU") return true;  // "NPU.0" and "npu" do not count
    }
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Failed to check NPU availability: {}", e.what());
  }
  return false;
}

namespace {

// An ANSI registry property of the device; empty when it cannot be read.
std::string Property(w32::HDEVINFO set, w32::SP_DEVINFO_DATA& device, w32::DWORD property, std::size_t size) {
  std::vector<char> buffer(size, '\0');
  if (!w32::SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr,
                                              reinterpret_cast<w32::BYTE*>(buffer.data()),
                                              static_cast<w32::DWORD>(buffer.size() - 1), nullptr)) {
    return std::string();
  }
  return std::string(buffer.data());  // the first string of a multi-string
}

}  // namespace

bool CheckIntelNPUByDeviceID() {
  const w32::HDEVINFO set =
      w32::SetupDiGetClassDevsA(nullptr, nullptr, nullptr, w32::DIGCF_ALLCLASSES | w32::DIGCF_PRESENT);
  if (set == w32::INVALID_HDEVINFO) return false;
  bool found = false;
  w32::SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (w32::DWORD i = 0; !found && w32::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    const std::string hardwareId = Property(set, device, w32::SPDRP_HARDWAREID, 1024);
    if (hardwareId.empty() || hardwareId.find("PCI\\VEN_8086") == std::string::npos) continue;
    if (hardwareId.find("PCI\\VEN_8086&DEV_7D1D") != std::string::npos ||
        hardwareId.find("PCI\\VEN_8086&DEV_643E") != std::string::npos) {
      OMB_LOG_INFO("Detected Intel NPU by device ID: {}", hardwareId);
      found = true;
      break;
    }
    const std::string friendly = Property(set, device, w32::SPDRP_FRIENDLYNAME, 256);
    if (friendly.find("AI Boost") != std::string::npos) {
      OMB_LOG_INFO("Detected Intel NPU by friendly name: {} (hardware ID: {})", friendly, hardwareId);
      found = true;
      break;
    }
    const std::string description = Property(set, device, w32::SPDRP_DEVICEDESC, 256);
    if (description.find("AI Boost") != std::string::npos) {
      OMB_LOG_INFO("Detected Intel NPU by device description: {} (hardware ID: {})", description, hardwareId);
      found = true;
    }
  }
  w32::SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace Ombrivance::Dnn
