#include <gtest/gtest.h>

#include <cstring>

#include "common/json_converters.h"
#include "paneforge/contracts/input.h"
#include "w32/input.h"

using nlohmann::json;

namespace {

TEST(JsonConverters, SmallRecordsListKeysSorted) {
  EXPECT_EQ(json(w32::RECT{1, 2, 3, 4}).dump(), R"({"bottom":4,"left":1,"right":3,"top":2})");
  EXPECT_EQ(json(w32::RECTL{-1, 2, 3, 4}).dump(), R"({"bottom":4,"left":-1,"right":3,"top":2})");
  // An object that keeps its members' order has the same form.
  EXPECT_EQ(nlohmann::ordered_json(w32::RECT{1, 2, 3, 4}).dump(), R"({"bottom":4,"left":1,"right":3,"top":2})");
  EXPECT_EQ(json(w32::POINT{-5, 6}).dump(), R"({"x":-5,"y":6})");
  EXPECT_EQ(json(w32::POINTL{7, -8}).dump(), R"({"x":7,"y":-8})");
  EXPECT_EQ(json(w32::DISPLAYCONFIG_RATIONAL{60000, 1001}).dump(), R"({"Denominator":1001,"Numerator":60000})");
  EXPECT_EQ(json(w32::DISPLAYCONFIG_2DREGION{2880, 1800}).dump(), R"({"cx":2880,"cy":1800})");
}

TEST(JsonConverters, DisplayDevice) {
  w32::DISPLAY_DEVICEA d{};
  d.cb = sizeof d;
  std::strcpy(d.DeviceName, "\\\\.\\DISPLAY1");
  std::strcpy(d.DeviceString, "Virelith Virtual Display");
  std::memset(d.DeviceID, 'x', sizeof d.DeviceID);  // no terminator: taken up to the array's end
  d.StateFlags = 5;
  json j = d;
  EXPECT_EQ(j["StateFlags"], "0x5");
  EXPECT_EQ(j["cb"], 424);
  EXPECT_EQ(j["DeviceName"], "\\\\.\\DISPLAY1");
  EXPECT_EQ(j["DeviceID"].get<std::string>(), std::string(128, 'x'));
  EXPECT_EQ(j["DeviceKey"], "");
  d.StateFlags = 0;
  EXPECT_EQ(json(d)["StateFlags"], "0x0");
  // Bytes of another code page cannot break a later dump of the document.
  std::strcpy(d.DeviceString, "Moniteur g\xe9n\xe9rique");
  const json bad = d;
  EXPECT_EQ(bad["DeviceString"], "Moniteur g\xef\xbf\xbdn\xef\xbf\xbdrique");
  EXPECT_NO_THROW(bad.dump());
}

w32::DISPLAYCONFIG_PATH_INFO SamplePath() {
  w32::DISPLAYCONFIG_PATH_INFO p{};
  p.sourceInfo.adapterId = {0x1234abcd, 0x1};
  p.sourceInfo.id = 2;
  p.sourceInfo.modeInfoIdx = 0x00030001;
  p.sourceInfo.statusFlags = 1;
  p.targetInfo.adapterId = {0x1234abcd, 0x1};
  p.targetInfo.id = 0x1100;
  p.targetInfo.modeInfoIdx = 0x00000002;  // target mode 0, desktop mode 2
  p.targetInfo.outputTechnology = static_cast<w32::DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY>(0x80000000u);
  p.targetInfo.rotation = static_cast<w32::DISPLAYCONFIG_ROTATION>(1);
  p.targetInfo.scaling = static_cast<w32::DISPLAYCONFIG_SCALING>(5);
  p.targetInfo.refreshRate = {60, 1};
  p.targetInfo.scanLineOrdering = static_cast<w32::DISPLAYCONFIG_SCANLINE_ORDERING>(1);
  p.targetInfo.targetAvailable = 1;
  p.targetInfo.statusFlags = 0x10;
  p.flags = 1;
  return p;
}

TEST(JsonConverters, PathSplitsTheVirtualModeIndexWords) {
  json j = SamplePath();
  EXPECT_EQ(j["flags"], "0x00000001");
  const json& s = j["sourceInfo"];
  EXPECT_EQ(s["adapterId"], "00000001-1234abcd");
  EXPECT_EQ(s["modeInfoIdx"], 0x00030001);
  EXPECT_EQ(s["cloneGroupId"], 1);
  EXPECT_EQ(s["sourceModeInfoIdx"], 3);
  EXPECT_EQ(s["statusFlags"], "0x00000001");
  const json& t = j["targetInfo"];
  EXPECT_EQ(t["desktopModeInfoIdx"], 2);
  EXPECT_EQ(t["targetModeInfoIdx"], 0);
  EXPECT_EQ(t["outputTechnology"], static_cast<std::int32_t>(0x80000000u));
  EXPECT_EQ(t["refreshRate"].dump(), R"({"Denominator":1,"Numerator":60})");
  EXPECT_EQ(t["targetAvailable"], "true");
  EXPECT_EQ(t["statusFlags"], "0x00000010");
  EXPECT_EQ(t.size(), 12u);

  auto p = SamplePath();
  for (w32::BOOL available : {0, 2, -1}) {
    p.targetInfo.targetAvailable = available;
    EXPECT_EQ(json(p)["targetInfo"]["targetAvailable"], "false") << available;
  }
}

TEST(JsonConverters, ModesByType) {
  EXPECT_EQ(json(static_cast<const w32::DISPLAYCONFIG_MODE_INFO*>(nullptr)).dump(), R"({"mode":"invalid"})");

  w32::DISPLAYCONFIG_MODE_INFO source{};
  source.infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(1);
  source.id = 7;
  source.adapterId = {0xa, 0x0};
  source.sourceMode = {2880, 1800, static_cast<w32::DISPLAYCONFIG_PIXELFORMAT>(4), {-2880, 0}};
  EXPECT_EQ(json(&source).dump(),
            R"({"adapterId":"00000000-0000000a","id":7,"infoType":"SOURCE","sourceMode":{"height":1800,)"
            R"("pixelFormat":4,"position":{"x":-2880,"y":0},"width":2880}})");

  w32::DISPLAYCONFIG_MODE_INFO target{};
  target.infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(2);
  auto& v = target.targetMode.targetVideoSignalInfo;
  v.pixelRate = 0x1234;
  v.videoStandard = 0x00ff0011;
  json tj = &target;
  const json& sig = tj["targetMode"]["targetVideoSignalInfo"];
  EXPECT_EQ(sig["pixelRate"], "0x0000000000001234");
  EXPECT_EQ(sig["videoStandard"], "0x00ff0011");
  EXPECT_EQ(sig["AdditionalSignalInfo"].dump(), R"({"vSyncFreqDivider ":0,"videoStandard":"0x0011"})");
  EXPECT_FALSE(sig["AdditionalSignalInfo"].contains("vSyncFreqDivider"));
  EXPECT_EQ(tj["infoType"], "TARGET");
  EXPECT_EQ(tj["targetMode"].size(), 1u);

  w32::DISPLAYCONFIG_MODE_INFO desktop{};
  desktop.infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(3);
  desktop.desktopImageInfo.PathSourceSize = {10, 20};
  json dj = &desktop;
  EXPECT_EQ(dj["infoType"], "DESKTOP_IMAGE");
  EXPECT_EQ(dj["desktopImageInfo"]["PathSourceSize"].dump(), R"({"x":10,"y":20})");
  EXPECT_TRUE(dj["desktopImageInfo"].contains("DesktopImageClip"));

  for (std::uint32_t type : {0u, 4u, 99u}) {
    w32::DISPLAYCONFIG_MODE_INFO m{};
    m.infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(type);
    m.id = 3;
    EXPECT_EQ(json(&m).dump(), R"({"adapterId":"00000000-00000000","id":3,"infoType":"UNKNOWN"})") << type;
  }
}

TEST(JsonConverters, DisplayEntryTakesModesFromTheIndexWords) {
  std::vector<w32::DISPLAYCONFIG_MODE_INFO> modes(4);
  modes[0].infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(2);
  modes[2].infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(3);
  modes[3].infoType = static_cast<w32::DISPLAYCONFIG_MODE_INFO_TYPE>(1);
  auto path = SamplePath();
  json j = paneforge::DisplayEntryToJson(u"IDD HDR \u00e9", path, modes);
  EXPECT_EQ(j["deviceName"], "IDD HDR \xc3\xa9");
  EXPECT_EQ(j["sourceMode"]["infoType"], "SOURCE");
  EXPECT_EQ(j["targetMode"]["infoType"], "TARGET");
  EXPECT_EQ(j["desktopInfoMode"]["infoType"], "DESKTOP_IMAGE");
  EXPECT_EQ(j["path"], json(path));

  path.sourceInfo.modeInfoIdx = 0xFFFF0001;  // no source mode
  path.targetInfo.modeInfoIdx = 0x0004FFFF;  // index 4 is past the list
  json k = paneforge::DisplayEntryToJson(u"x", path, modes);
  EXPECT_FALSE(k.contains("sourceMode"));
  EXPECT_FALSE(k.contains("targetMode"));
  EXPECT_FALSE(k.contains("desktopInfoMode"));
  EXPECT_EQ(k.size(), 2u);

  json none = paneforge::PathWithModesToJson(path, nullptr, &modes[0], nullptr);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_TRUE(none.contains("targetMode"));
}

TEST(JsonConverters, DeviceNames) {
  w32::DISPLAYCONFIG_TARGET_DEVICE_NAME t{};
  t.header.adapterId = {0xbeef, 0x2};
  t.header.id = 0x1100;
  t.outputTechnology = static_cast<w32::DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY>(15);
  std::u16string name = u"IDD HDR";
  std::copy(name.begin(), name.end(), t.monitorFriendlyDeviceName);
  t.edidManufactureId = 0x3a6c;
  t.edidProductCodeId = 1;
  t.connectorInstance = 3;
  EXPECT_EQ(json(t).dump(),
            R"({"adapterId":"0x2::0xbeef","connectorInstance":3,"edidManufactureId":14956,"edidProductCodeId":1,)"
            R"("friendlyName":"IDD HDR","id":4352,"monitorDevicePath":"","outputTechnology":15})");

  w32::DISPLAYCONFIG_SOURCE_DEVICE_NAME s{};
  s.header.adapterId = {0, 0};
  s.header.id = 1;
  std::u16string gdi = u"\\\\.\\DISPLAY2";
  std::copy(gdi.begin(), gdi.end(), s.viewGdiDeviceName);
  EXPECT_EQ(json(s).dump(), R"({"adapterId":"0x0::0x0","id":1,"viewGdiDeviceName":"\\\\.\\DISPLAY2"})");
}

TEST(JsonConverters, DisplayInfo) {
  EXPECT_EQ(paneforge::DisplayInfoToJson("\\\\.\\DISPLAY1", -1920, 0, 1920, 1080, true).dump(),
            R"({"displayName":"\\\\.\\DISPLAY1","isPrimary":true,"position":{"x":-1920,"y":0},)"
            R"("resolution":{"height":1080,"width":1920}})");
}

TEST(JsonConverters, WindowPlacementRoundTrip) {
  w32::WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  wp.flags = 2;
  wp.showCmd = 3;
  wp.ptMinPosition = {-32000, -32000};
  wp.ptMaxPosition = {-1, -1};
  wp.rcNormalPosition = {10, 20, 810, 620};
  json j = wp;
  EXPECT_FALSE(j.contains("length"));
  EXPECT_EQ(j.dump(),
            R"({"flags":2,"ptMaxPosition":{"x":-1,"y":-1},"ptMinPosition":{"x":-32000,"y":-32000},)"
            R"("rcNormalPosition":{"bottom":620,"left":10,"right":810,"top":20},"showCmd":3})");
  w32::WINDOWPLACEMENT back{};
  back.length = 99;
  j.get_to(back);
  EXPECT_EQ(back.length, 99u);  // left to the caller
  EXPECT_EQ(back.flags, 2u);
  EXPECT_EQ(back.showCmd, 3u);
  EXPECT_EQ(back.ptMinPosition, wp.ptMinPosition);
  EXPECT_EQ(back.ptMaxPosition, wp.ptMaxPosition);
  EXPECT_EQ(back.rcNormalPosition, wp.rcNormalPosition);
}

// Every field but the key's identity: virtual-key and scan codes never reach a log.
TEST(JsonConverters, KeyboardRecordsLeaveTheKeyOut) {
  paneforge::RedirectionKeyboard driver{};
  driver.UnitId = 0x5156;
  driver.MakeCode = 0x1E;
  driver.Flags = paneforge::KEY_BREAK | paneforge::KEY_E0;
  driver.Reserved = 0;
  driver.ExtraInformation = 0x11111;
  EXPECT_EQ(json(driver).dump(),
            R"({"KEYBOARD_INPUT_DATA":{"ExtraInformation":"0x11111","Flags":"0x3","Reserved":"0x0","UnitId":20822}})");

  w32::KBDLLHOOKSTRUCT hook{};
  hook.vkCode = 0x41;
  hook.scanCode = 0x1E;
  hook.flags = w32::LLKHF_UP | w32::LLKHF_INJECTED;
  hook.time = 4000000000u;
  hook.dwExtraInfo = 0xFFFFFFFF00011111ull;  // the whole pointer-sized value
  EXPECT_EQ(json(hook).dump(),
            R"({"KBDLLHOOKSTRUCT":{"dwExtraInfo":"0xffffffff00011111","flags":"0x90","time":4000000000}})");
  hook = w32::KBDLLHOOKSTRUCT{};
  EXPECT_EQ(json(hook).dump(), R"({"KBDLLHOOKSTRUCT":{"dwExtraInfo":"0x0","flags":"0x0","time":0}})");
}

TEST(JsonConverters, ReadersReportWhatIsWrong) {
  json j = json::parse(R"({"flags":0,"ptMaxPosition":{"x":0,"y":0},"ptMinPosition":{"x":0,"y":0},)"
                       R"("rcNormalPosition":{"left":0,"right":1,"top":0},"showCmd":1})");
  try {
    j.get<w32::WINDOWPLACEMENT>();
    FAIL() << "no exception";
  } catch (const json::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("'bottom'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(json::parse("[1,2,3,4]").get<w32::RECT>(), json::type_error);
  EXPECT_THROW(json::parse(R"({"left":"1","top":0,"right":0,"bottom":0})").get<w32::RECT>(), json::type_error);
  EXPECT_THROW(json::parse(R"({"top":0,"right":0,"bottom":0})").get<w32::RECT>(), json::out_of_range);
  EXPECT_EQ(json::parse(R"({"left":1,"top":2,"right":3,"bottom":4})").get<w32::RECT>(), (w32::RECT{1, 2, 3, 4}));
  EXPECT_EQ(json::parse(R"({"left":-2147483648,"top":2147483647,"right":3.0,"bottom":4})").get<w32::RECT>(),
            (w32::RECT{INT32_MIN, INT32_MAX, 3, 4}));
  // Values a 32-bit field cannot hold are refused instead of wrapping (or worse, for floats).
  for (const char* text : {R"({"left":2147483648,"top":0,"right":0,"bottom":0})",
                           R"({"left":-2147483649,"top":0,"right":0,"bottom":0})",
                           R"({"left":1e40,"top":0,"right":0,"bottom":0})"}) {
    EXPECT_THROW(json::parse(text).get<w32::RECT>(), json::out_of_range) << text;
  }
  json wp = w32::WINDOWPLACEMENT{};
  wp["flags"] = -1;
  EXPECT_THROW(wp.get<w32::WINDOWPLACEMENT>(), json::out_of_range);
  wp["flags"] = 4294967295u;
  EXPECT_EQ(wp.get<w32::WINDOWPLACEMENT>().flags, 4294967295u);
}

}  // namespace
