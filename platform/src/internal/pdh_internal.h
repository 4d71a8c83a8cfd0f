// Shared between the PDH area and its control side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::detail::pdh {

struct Item {
  std::string instance;
  double value = 0.0;
  DWORD cstatus = 0;
};

void AddCounter(const std::string& object, const std::string& counter, bool rate);
void ScriptSamples(const std::string& object, const std::string& counter, std::vector<std::vector<Item>> samples);
std::size_t Calls(const std::string& call);
std::size_t OpenQueries();
void Reset();

}  // namespace w32::detail::pdh
