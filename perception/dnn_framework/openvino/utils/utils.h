// Whether the machine has an Intel NPU: as OpenVINO sees it, and among the PnP devices.
#pragma once

namespace Ombrivance::Dnn {

// True when OpenVINO lists a device named exactly "NPU". Never throws.
bool CheckOpenVINONPU();
// True when a present device is an Intel NPU by PCI id or name. Never throws.
bool CheckIntelNPUByDeviceID();

}  // namespace Ombrivance::Dnn
