// JSON forms of Windows records: one to_json / from_json overload per record, found by the JSON
// library through argument-dependent lookup (so they live in the records' namespace).
// Objects are the library's default (sorted keys); UTF-16 texts become UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/display.h"
#include "w32/input.h"
#include "w32/types.h"

namespace paneforge {
struct RedirectionKeyboard;
}

namespace w32 {

// {"bottom", "left", "right", "top"}, in that order in an object that keeps its members' order
// too: the one form of a rectangle, in the layout documents as everywhere.
void to_json(nlohmann::json& j, const RECT& r);
void to_json(nlohmann::ordered_json& j, const RECT& r);
void to_json(nlohmann::json& j, const RECTL& r);
void to_json(nlohmann::json& j, const POINT& p);
void to_json(nlohmann::json& j, const POINTL& p);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_RATIONAL& r);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_2DREGION& r);
void to_json(nlohmann::json& j, const DISPLAY_DEVICEA& d);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_PATH_SOURCE_INFO& s);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_PATH_TARGET_INFO& t);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_PATH_INFO& p);
// By address: a null mode gives {"mode":"invalid"}.
void to_json(nlohmann::json& j, const DISPLAYCONFIG_MODE_INFO* m);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_SOURCE_MODE& m);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_DESKTOP_IMAGE_INFO& d);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& v);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_TARGET_DEVICE_NAME& n);
void to_json(nlohmann::json& j, const DISPLAYCONFIG_SOURCE_DEVICE_NAME& n);
void to_json(nlohmann::json& j, const WINDOWPLACEMENT& wp);
// {"KBDLLHOOKSTRUCT": {"flags", "time", "dwExtraInfo"}}: the key's identity (virtual-key and scan
// code) is never logged, so it is left out.
void to_json(nlohmann::json& j, const KBDLLHOOKSTRUCT& k);

// Readers: every key required; the library's exceptions go to the caller (out_of_range naming a
// missing key, type_error for a wrong type). The placement's length is left to the caller.
void from_json(const nlohmann::json& j, RECT& r);
void from_json(const nlohmann::json& j, WINDOWPLACEMENT& wp);

}  // namespace w32

namespace paneforge {

// The driver's keyboard record (the KEYBOARD_INPUT_DATA layout): {"KEYBOARD_INPUT_DATA": {"UnitId",
// "Flags", "Reserved", "ExtraInformation"}}, without the key's identity (MakeCode, the scan code).
void to_json(nlohmann::json& j, const RedirectionKeyboard& k);

// "{:08x}-{:08x}" (HighPart first) and "{:#x}::{:#x}" (HighPart first).
std::string LuidToString(const w32::LUID& luid);
std::string LuidToDeviceNameString(const w32::LUID& luid);

// {"path": …, "sourceMode": …, "targetMode": …, "desktopInfoMode": …}; a mode not given (null)
// leaves its key out.
nlohmann::json PathWithModesToJson(const w32::DISPLAYCONFIG_PATH_INFO& path,
                                   const w32::DISPLAYCONFIG_MODE_INFO* sourceMode,
                                   const w32::DISPLAYCONFIG_MODE_INFO* targetMode,
                                   const w32::DISPLAYCONFIG_MODE_INFO* desktopMode);

// "deviceName" plus the path-with-modes keys, the modes taken from `modes` at the path's source
// (upper half of the source word), target (upper half of the target word) and desktop (lower half
// of the target word) indexes; an index not below the mode count leaves its mode out.
nlohmann::json DisplayEntryToJson(std::u16string_view friendlyName, const w32::DISPLAYCONFIG_PATH_INFO& path,
                                  const std::vector<w32::DISPLAYCONFIG_MODE_INFO>& modes);

// The display-information object: {"displayName", "position": {"x","y"}, "resolution":
// {"width","height"}, "isPrimary"}; for the display layer's own record to call.
nlohmann::json DisplayInfoToJson(std::string_view displayName, std::int32_t x, std::int32_t y,
                                 std::int32_t width, std::int32_t height, bool isPrimary);

}  // namespace paneforge
