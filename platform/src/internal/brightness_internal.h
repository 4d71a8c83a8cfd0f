// Per-process state of the brightness area shared by WMI, DDC/CI and the control side.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::sim::brightness {

struct Change {
  std::string way;
  LUID adapter{};
  UINT32 target = 0;
  UINT32 level = 0;
};
void RecordChange(Change c);
std::vector<Change> Changes();
void ClearChanges();

std::optional<LONG> WmiReturnValue();
void SetWmiReturnValue(std::optional<LONG> value);

std::size_t LiveWmiObjects();
std::size_t LivePhysicalMonitors();

}  // namespace w32::sim::brightness
