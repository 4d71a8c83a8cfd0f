// Shared between the shell area and its control side (same process).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/sim/shell_records.h"

namespace w32::shellsim {

struct Journal {
  std::mutex m;
  std::vector<sim::SpiCall> spi;
  std::vector<sim::ShellBroadcast> broadcasts;
  std::unordered_map<std::string, std::pair<HRESULT, int>> failures;
};
Journal& J();
// HRESULT to answer for `call`, or S_OK when no failure is armed.
HRESULT TakeFailure(const std::string& call);
nlohmann::json ReadState();
void UpdateState(const std::function<void(nlohmann::json&)>& fn);

}  // namespace w32::shellsim
