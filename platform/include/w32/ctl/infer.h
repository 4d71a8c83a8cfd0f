// Control side of the inference stand-ins (w32/openvino.h, w32/onnxruntime.h), per process: the
// runtime's device list, and the modelled DirectML provider export that tests register with
// ctl::Modules under "OrtSessionOptionsAppendExecutionProvider_DML".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace w32::ctl::infer {

// What OpenVINO's device query answers (default {"CPU", "GPU"}).
void SetDevices(std::vector<std::string> devices);
// The device query throws std::runtime_error with this text.
void SetDevicesThrow(const std::string& message);
// OpenVINO cores made by this process.
std::size_t CoresCreated();

// The provider export; while refused it returns a status with an error message.
void* DmlExport();
void SetDmlRefused(bool refused);
// The device index of the last successful DirectML append, and how many sessions ran with it.
std::optional<int> LastDmlDevice();
// The settings of the last session options made: intra-op threads, optimisation level, providers.
struct SessionOptionsRecord {
  int intraOpThreads = 0;
  int optimizationLevel = 0;
  std::vector<std::string> providers;
};
SessionOptionsRecord LastSessionOptions();

}  // namespace w32::ctl::infer
