#include "common/json_converters.h"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "paneforge/contracts/input.h"
#include "virelith/support/text.h"

using nlohmann::json;

namespace w32 {
namespace {

// Narrow texts are UTF-8 here; bytes that are not (another code page, a torn record) become
// U+FFFD, as in the wide conversion, so that dumping the document can never fail.
template <std::size_t N>
std::string Narrow(const CHAR (&text)[N]) {
  std::size_t n = 0;
  while (n < N && text[n] != '\0') ++n;
  const std::string raw(text, n);
  return paneforge::WideToUtf8(paneforge::Utf8CStringToWide(raw.c_str()));
}

template <std::size_t N>
std::string Wide(const WCHAR (&text)[N]) {
  std::size_t n = 0;
  while (n < N && text[n] != u'\0') ++n;
  return paneforge::WideToUtf8(std::u16string_view(text, n));
}

std::string Hex(std::uint64_t v) { return fmt::format("{:#x}", v); }
std::string Hex8(std::uint32_t v) { return fmt::format("0x{:08x}", v); }

std::int32_t I(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// A number read from a document on disk: the library's own conversion would be undefined for a
// value the field cannot hold (1e40 into 32 bits), so such a value is refused like a missing key.
template <class T>
T ReadNumber(const json& object, const char* key) {
  const json& v = object.at(key);
  constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
  bool inRange = true;
  if (v.is_number_unsigned()) {
    inRange = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else if (v.is_number_integer()) {
    const std::int64_t x = v.get<std::int64_t>();
    inRange = x >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
              x <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    inRange = d >= lo && d <= hi;  // false for NaN
  }
  if (!inRange)
    throw json::out_of_range::create(406, std::string("number out of range for key '") + key + "'", &v);
  return v.get<T>();  // other types: the library's type error
}

}  // namespace

namespace {

// RECT and RECTL, POINT and POINTL differ only in name. A rectangle's members go in the byte
// order of their keys, the order of the library's sorted objects, so an object that keeps its
// insertion order (the layout documents) has the same one form.
template <class Json, class Rect>
void RectToJson(Json& j, const Rect& r) {
  j = Json::object();
  // An ordered object keeps its members in a list: room for the four at once.
  if constexpr (!std::is_same_v<Json, json>) j.template get_ref<typename Json::object_t&>().reserve(4);
  j["bottom"] = r.bottom;
  j["left"] = r.left;
  j["right"] = r.right;
  j["top"] = r.top;
}

template <class Point>
void PointToJson(json& j, const Point& p) {
  j = json::object();
  j["x"] = p.x;
  j["y"] = p.y;
}

}  // namespace

void to_json(json& j, const RECT& r) { RectToJson(j, r); }
void to_json(nlohmann::ordered_json& j, const RECT& r) { RectToJson(j, r); }
void to_json(json& j, const RECTL& r) { RectToJson(j, r); }
void to_json(json& j, const POINT& p) { PointToJson(j, p); }
void to_json(json& j, const POINTL& p) { PointToJson(j, p); }

void to_json(json& j, const DISPLAYCONFIG_RATIONAL& r) {
  j = json::object();
  j["Numerator"] = r.Numerator;
  j["Denominator"] = r.Denominator;
}

void to_json(json& j, const DISPLAYCONFIG_2DREGION& r) {
  j = json::object();
  j["cx"] = r.cx;
  j["cy"] = r.cy;
}

void to_json(json& j, const DISPLAY_DEVICEA& d) {
  j = json::object();
  j["cb"] = d.cb;
  j["DeviceName"] = Narrow(d.DeviceName);
  j["DeviceString"] = Narrow(d.DeviceString);
  j["StateFlags"] = Hex(d.StateFlags);
  j["DeviceID"] = Narrow(d.DeviceID);
  j["DeviceKey"] = Narrow(d.DeviceKey);
}

void to_json(json& j, const DISPLAYCONFIG_PATH_SOURCE_INFO& s) {
  j = json::object();
  j["adapterId"] = paneforge::LuidToString(s.adapterId);
  j["id"] = s.id;
  j["modeInfoIdx"] = s.modeInfoIdx;
  j["cloneGroupId"] = s.modeInfoIdx & 0xFFFFu;
  j["sourceModeInfoIdx"] = s.modeInfoIdx >> 16;
  j["statusFlags"] = Hex8(s.statusFlags);
}

void to_json(json& j, const DISPLAYCONFIG_PATH_TARGET_INFO& t) {
  j = json::object();
  j["adapterId"] = paneforge::LuidToString(t.adapterId);
  j["id"] = t.id;
  j["modeInfoIdx"] = t.modeInfoIdx;
  j["desktopModeInfoIdx"] = t.modeInfoIdx & 0xFFFFu;
  j["targetModeInfoIdx"] = t.modeInfoIdx >> 16;
  j["outputTechnology"] = I(t.outputTechnology);
  j["rotation"] = I(t.rotation);
  j["scaling"] = I(t.scaling);
  j["refreshRate"] = t.refreshRate;
  j["scanLineOrdering"] = I(t.scanLineOrdering);
  j["targetAvailable"] = t.targetAvailable == 1 ? "true" : "false";
  j["statusFlags"] = Hex8(t.statusFlags);
}

void to_json(json& j, const DISPLAYCONFIG_PATH_INFO& p) {
  j = json::object();
  j["sourceInfo"] = p.sourceInfo;
  j["targetInfo"] = p.targetInfo;
  j["flags"] = Hex8(p.flags);
}

void to_json(json& j, const DISPLAYCONFIG_MODE_INFO* m) {
  j = json::object();
  if (!m) {
    j["mode"] = "invalid";
    return;
  }
  switch (static_cast<std::uint32_t>(m->infoType)) {
    case 1:
      j["infoType"] = "SOURCE";
      j["sourceMode"] = m->sourceMode;
      break;
    case 2:
      j["infoType"] = "TARGET";
      j["targetMode"] = json{{"targetVideoSignalInfo", m->targetMode.targetVideoSignalInfo}};
      break;
    case 3:
      j["infoType"] = "DESKTOP_IMAGE";
      j["desktopImageInfo"] = m->desktopImageInfo;
      break;
    default:
      j["infoType"] = "UNKNOWN";
      break;
  }
  j["id"] = m->id;
  j["adapterId"] = paneforge::LuidToString(m->adapterId);
}

void to_json(json& j, const DISPLAYCONFIG_SOURCE_MODE& m) {
  j = json::object();
  j["width"] = m.width;
  j["height"] = m.height;
  j["pixelFormat"] = I(m.pixelFormat);
  j["position"] = m.position;
}

void to_json(json& j, const DISPLAYCONFIG_DESKTOP_IMAGE_INFO& d) {
  j = json::object();
  j["PathSourceSize"] = d.PathSourceSize;
  j["DesktopImageRegion"] = d.DesktopImageRegion;
  j["DesktopImageClip"] = d.DesktopImageClip;
}

void to_json(json& j, const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& v) {
  j = json::object();
  j["pixelRate"] = fmt::format("0x{:016x}", v.pixelRate);
  j["hSyncFreq"] = v.hSyncFreq;
  j["vSyncFreq"] = v.vSyncFreq;
  j["activeSize"] = v.activeSize;
  j["totalSize"] = v.totalSize;
  j["videoStandard"] = Hex8(v.videoStandard);
  j["AdditionalSignalInfo"] =
      json{{"videoStandard", fmt::format("0x{:04x}", v.videoStandard & 0xFFFFu)}, {"vSyncFreqDivider ", 0}};
  j["scanLineOrdering"] = I(v.scanLineOrdering);
}

void to_json(json& j, const DISPLAYCONFIG_TARGET_DEVICE_NAME& n) {
  j = json::object();
  j["adapterId"] = paneforge::LuidToDeviceNameString(n.header.adapterId);
  j["id"] = n.header.id;
  j["outputTechnology"] = I(n.outputTechnology);
  j["friendlyName"] = Wide(n.monitorFriendlyDeviceName);
  j["monitorDevicePath"] = Wide(n.monitorDevicePath);
  j["edidManufactureId"] = n.edidManufactureId;
  j["edidProductCodeId"] = n.edidProductCodeId;
  j["connectorInstance"] = n.connectorInstance;
}

void to_json(json& j, const DISPLAYCONFIG_SOURCE_DEVICE_NAME& n) {
  j = json::object();
  j["adapterId"] = paneforge::LuidToDeviceNameString(n.header.adapterId);
  j["id"] = n.header.id;
  j["viewGdiDeviceName"] = Wide(n.viewGdiDeviceName);
}

void to_json(json& j, const WINDOWPLACEMENT& wp) {
  j = json::object();
  j["flags"] = wp.flags;
  j["showCmd"] = wp.showCmd;
  j["ptMinPosition"] = wp.ptMinPosition;
  j["ptMaxPosition"] = wp.ptMaxPosition;
  j["rcNormalPosition"] = wp.rcNormalPosition;
}

void to_json(json& j, const KBDLLHOOKSTRUCT& k) {
  json fields = json::object();
  fields["flags"] = Hex(k.flags);
  fields["time"] = k.time;
  fields["dwExtraInfo"] = Hex(k.dwExtraInfo);
  j = json::object();
  j["KBDLLHOOKSTRUCT"] = std::move(fields);
}

void from_json(const json& j, RECT& r) {
  r.left = ReadNumber<std::int32_t>(j, "left");
  r.top = ReadNumber<std::int32_t>(j, "top");
  r.right = ReadNumber<std::int32_t>(j, "right");
  r.bottom = ReadNumber<std::int32_t>(j, "bottom");
}

void from_json(const json& j, WINDOWPLACEMENT& wp) {
  wp.flags = ReadNumber<std::uint32_t>(j, "flags");
  wp.ptMaxPosition.x = ReadNumber<std::int32_t>(j.at("ptMaxPosition"), "x");
  wp.ptMaxPosition.y = ReadNumber<std::int32_t>(j.at("ptMaxPosition"), "y");
  wp.ptMinPosition.x = ReadNumber<std::int32_t>(j.at("ptMinPosition"), "x");
  wp.ptMinPosition.y = ReadNumber<std::int32_t>(j.at("ptMinPosition"), "y");
  from_json(j.at("rcNormalPosition"), wp.rcNormalPosition);
  wp.showCmd = ReadNumber<std::uint32_t>(j, "showCmd");
}

}  // namespace w32

namespace paneforge {

void to_json(json& j, const RedirectionKeyboard& k) {
  json fields = json::object();
  fields["UnitId"] = k.UnitId;
  fields["Flags"] = fmt::format("{:#x}", k.Flags);
  fields["Reserved"] = fmt::format("{:#x}", k.Reserved);
  fields["ExtraInformation"] = fmt::format("{:#x}", k.ExtraInformation);
  j = json::object();
  j["KEYBOARD_INPUT_DATA"] = std::move(fields);
}

std::string LuidToString(const w32::LUID& luid) {
  return fmt::format("{:08x}-{:08x}", static_cast<std::uint32_t>(luid.HighPart), luid.LowPart);
}

std::string LuidToDeviceNameString(const w32::LUID& luid) {
  return fmt::format("{:#x}::{:#x}", static_cast<std::uint32_t>(luid.HighPart), luid.LowPart);
}

nlohmann::json PathWithModesToJson(const w32::DISPLAYCONFIG_PATH_INFO& path,
                                   const w32::DISPLAYCONFIG_MODE_INFO* sourceMode,
                                   const w32::DISPLAYCONFIG_MODE_INFO* targetMode,
                                   const w32::DISPLAYCONFIG_MODE_INFO* desktopMode) {
  json j = json::object();
  j["path"] = path;
  if (sourceMode) j["sourceMode"] = sourceMode;
  if (targetMode) j["targetMode"] = targetMode;
  if (desktopMode) j["desktopInfoMode"] = desktopMode;
  return j;
}

nlohmann::json DisplayEntryToJson(std::u16string_view friendlyName, const w32::DISPLAYCONFIG_PATH_INFO& path,
                                  const std::vector<w32::DISPLAYCONFIG_MODE_INFO>& modes) {
  auto at = [&](std::uint32_t index) -> const w32::DISPLAYCONFIG_MODE_INFO* {
    return index < modes.size() ? &modes[index] : nullptr;
  };
  const std::uint32_t sourceWord = path.sourceInfo.modeInfoIdx;
  const std::uint32_t targetWord = path.targetInfo.modeInfoIdx;
  json j = PathWithModesToJson(path, at(sourceWord >> 16), at(targetWord >> 16), at(targetWord & 0xFFFFu));
  j["deviceName"] = WideToUtf8(friendlyName);
  return j;
}

nlohmann::json DisplayInfoToJson(std::string_view displayName, std::int32_t x, std::int32_t y, std::int32_t width,
                                 std::int32_t height, bool isPrimary) {
  json j = json::object();
  j["displayName"] = std::string(displayName);
  j["position"] = json{{"x", x}, {"y", y}};
  j["resolution"] = json{{"width", width}, {"height", height}};
  j["isPrimary"] = isPrimary;
  return j;
}

}  // namespace paneforge
