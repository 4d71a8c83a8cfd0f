// The laptop panel's brightness: dimmed to 1 for a session through WMI (DDC/CI when WMI cannot),
// the level before kept in a state file and put back afterwards. No state besides the file: every
// call opens what it needs and releases it before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/ddc.h"
#include "w32/types.h"

namespace paneforge {

// Physical monitors, destroyed when this goes.
class PhysicalMonitors {
 public:
  PhysicalMonitors() = default;
  explicit PhysicalMonitors(std::vector<w32::PHYSICAL_MONITOR> list) : list_(std::move(list)) {}
  ~PhysicalMonitors();
  PhysicalMonitors(PhysicalMonitors&& o) noexcept : list_(std::move(o.list_)) { o.list_.clear(); }
  PhysicalMonitors& operator=(PhysicalMonitors&&) = delete;
  PhysicalMonitors(const PhysicalMonitors&) = delete;
  PhysicalMonitors& operator=(const PhysicalMonitors&) = delete;
  bool empty() const { return list_.empty(); }
  w32::HANDLE first() const { return list_.front().hPhysicalMonitor; }

 private:
  std::vector<w32::PHYSICAL_MONITOR> list_;
};

class BrightnessManager {
 public:
  static std::u16string GetStateFilePath();
  // Takes the level read before the screen is dimmed (the state file's writer); false leaves the
  // screen as it is.
  using KeepLevel = std::function<bool(std::int32_t level)>;
  // The level before, after the screen was set to 1; nothing when neither way worked or `keep`
  // refused the level. `keep` may see a second level when the WMI write fails after its read and
  // DDC/CI takes over.
  static std::optional<std::int32_t> GetAndSetBrightness(const KeepLevel& keep = {});
  // At most 100 (a larger value, also a negative one read as unsigned, becomes 100).
  static bool SetBrightness(std::uint32_t level);
  static bool WriteBrightnessState(std::uint32_t level);
  static bool StateFileExists();
  // The level the state file holds as the restore would apply it; nothing when the file is missing
  // or unusable.
  static std::optional<std::uint32_t> StoredBrightness();
  static bool RestoreBrightnessFromFile();
  static void RemoveStateFile();

  static std::optional<std::int32_t> GetBrightnessWmi();
  static bool SetBrightnessWmi(std::uint32_t level);
  // The first monitor, in enumeration order, that answers DDC/CI brightness and is neither the
  // virtual monitor nor the glasses; else the primary monitor.
  static w32::HMONITOR FindBrightnessMonitor();
  static PhysicalMonitors GetPhysicalMonitors(w32::HMONITOR monitor);
};

// A stored level as it is applied: booleans count 1 and 0, fractions are cut, anything outside
// 0..100 becomes 100; nothing for a value that is no number or boolean.
std::optional<std::uint32_t> BrightnessFromJson(const nlohmann::json& value);

// The state file's text read: the level, or why there is none.
struct BrightnessState {
  enum class Result { Ok, NoKey, Invalid };
  Result result = Result::Invalid;
  std::uint32_t level = 0;
};
BrightnessState ReadBrightnessState(std::string_view text);

}  // namespace paneforge
