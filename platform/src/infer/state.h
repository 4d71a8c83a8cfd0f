// Per-process state shared by the two inference stand-ins and their control side.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "w32/ctl/infer.h"

namespace w32::infer {

struct State {
  std::mutex mutex;
  std::vector<std::string> devices{"CPU", "GPU"};
  std::optional<std::string> devicesThrow;
  std::size_t cores = 0;
  bool dmlRefused = false;
  std::optional<int> lastDmlDevice;
  ctl::infer::SessionOptionsRecord lastOptions;
};

State& St();
// The device list, or the configured exception.
std::vector<std::string> Devices();

}  // namespace w32::infer
