#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/default_config.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "utils/system_utils/system_utils.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/input.h"
#include "w32/ctl/power.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/setupapi.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/power.h"
#include "w32/registry.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/window.h"

using namespace w32;
using namespace Ombrivance::Utils;
namespace cd = w32::ctl::display;

namespace {

// EDID base block with a maximum image size in cm and a first detailed timing size in mm.
std::vector<BYTE> Edid(BYTE widthCm, BYTE heightCm, unsigned widthMm, unsigned heightMm, std::size_t size = 128) {
  std::vector<BYTE> e = cd::MakeEdid("BOE0A1C", "Panel", widthCm, heightCm);
  e[66] = static_cast<BYTE>(widthMm & 0xFF);
  e[67] = static_cast<BYTE>(heightMm & 0xFF);
  e[68] = static_cast<BYTE>(((widthMm >> 8) << 4) | (heightMm >> 8));
  e.resize(size);
  return e;
}

std::string Hex(const std::vector<BYTE>& bytes) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (BYTE b : bytes) {
    s.push_back(k[b >> 4]);
    s.push_back(k[b & 15]);
  }
  return s;
}

class SystemUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Inject::clear();
    cd::Reset();
    ctl::power::Reset();
    ctl::input::ClearJournal();
  }
  void TearDown() override {
    ctl::Inject::clear();
    cd::Reset();
    ctl::power::Reset();
  }
  // A critical line dumps the backtrace; its replays are not counted again.
  testsupport::PerceptionLogCapture log_{testsupport::PerceptionLogCapture::kPattern,
                                         testsupport::PerceptionLogCapture::Replays::kSkipped};
  // A built-in panel with the given EDID, active at (0, 0).
  void SeedPanel(std::vector<BYTE> edid) {
    cd::AddAdapter({cd::kGpuLuid, "Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A49", 4});
    cd::MonitorSpec m;
    m.adapter = cd::kGpuLuid;
    m.targetId = 0x1100;
    m.edid = std::move(edid);
    m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
    m.modes = {{1920, 1200, 60}};
    m.active = true;
    m.position = POINT{0, 0};
    cd::AddMonitor(m);
  }
  // Reads a key of this user's hive holding `edid` as its "EDID" value (or none when empty).
  std::optional<ScreenSize> SizeFromKey(const std::vector<BYTE>& edid) {
    std::string json = R"({"Software\\PercoreTest\\Dev": {"Other": {"REG_DWORD": 1})";
    if (!edid.empty()) json += R"(, "EDID": {"REG_BINARY": ")" + Hex(edid) + "\"}";
    json += "}}";
    ctl::Registry::seed("HKCU", json);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\PercoreTest\\Dev", 0, KEY_READ, &key), ERROR_SUCCESS);
    auto size = GetMonitorSizeFromEDID(key);
    RegCloseKey(key);
    return size;
  }

  testsupport::ScopedSimRoot root;
};

}  // namespace

TEST(SystemUtilsText, MonitorHardwareIdAndSuffix) {
  struct Case {
    const char *path, *id;
  } cases[] = {
      {"MONITOR\\ABC1234\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001", "ABC1234"},
      {"DISPLAY\\ABC1234\\5&1a2b&0&UID4352", "ABC1234"},
      {"MONITOR\\ABC1234", ""},
      {"ABC1234", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMonitorHardwareId(c.path), c.id) << c.path;
  EXPECT_EQ(StripMonitorSuffix("\\\\.\\DISPLAY1\\Monitor0"), "\\\\.\\DISPLAY1");
  EXPECT_EQ(StripMonitorSuffix("\\\\.\\DISPLAY1"), "\\\\.\\DISPLAY1");
}

TEST_F(SystemUtils, EdidSizes) {
  auto size = SizeFromKey(Edid(34, 19, 344, 194));
  ASSERT_TRUE(size);
  EXPECT_FLOAT_EQ(size->width, 0.344f);
  EXPECT_FLOAT_EQ(size->height, 0.194f);
  EXPECT_EQ(log_.countSubstring("[warning] EDID values are not consistent"), 0u);

  size = SizeFromKey(Edid(34, 19, 345, 185));  // 5 mm off: still the mm pair
  ASSERT_TRUE(size);
  EXPECT_FLOAT_EQ(size->width, 0.345f);
  EXPECT_FLOAT_EQ(size->height, 0.185f);

  size = SizeFromKey(Edid(34, 19, 346, 190));  // 6 mm off: the cm pair
  ASSERT_TRUE(size);
  EXPECT_FLOAT_EQ(size->width, 0.340f);
  EXPECT_FLOAT_EQ(size->height, 0.190f);
  EXPECT_EQ(log_.countSubstring("[warning] EDID values are not consistent, using cm values, WidthMmFromCm: 340, "
                                "HeightMmFromCm: 190, WidthMM: 346, HeightMM: 190"),
            1u);
}

TEST_F(SystemUtils, ShortOrMissingEdidGivesNoSize) {
  EXPECT_FALSE(SizeFromKey(Edid(34, 19, 344, 194, 64)));
  EXPECT_EQ(log_.countSubstring("[critical] Could not find EDID in registry"), 1u);
  ctl::Registry::seed("HKCU", R"({"Software\\PercoreTest\\Empty": {"Other": {"REG_DWORD": 1}}})");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\PercoreTest\\Empty", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_FALSE(GetMonitorSizeFromEDID(key));
  RegCloseKey(key);
  EXPECT_EQ(log_.countSubstring("[critical] Could not find EDID in registry"), 2u);
}

TEST_F(SystemUtils, ScreenDimensionsOfTheBuiltInPanelReleaseEverything) {
  SeedPanel(Edid(34, 19, 344, 194));
  cd::SeedExternalMonitor();
  const std::size_t keys = ctl::Registry::openKeys();
  auto size = GetScreenDimensions();
  ASSERT_TRUE(size);
  EXPECT_FLOAT_EQ(size->width, 0.344f);
  EXPECT_FLOAT_EQ(size->height, 0.194f);
  EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 0u);
  EXPECT_EQ(ctl::Registry::openKeys(), keys);
  EXPECT_EQ(ctl::setupapi::DeviceKeysOpened(), 1u);

  const auto rect = GetBuiltInMonitorRect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->left, 0);
  EXPECT_EQ(rect->top, 0);
  EXPECT_EQ(rect->width, 1920);
  EXPECT_EQ(rect->height, 1200);
  EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 0u);
}

TEST_F(SystemUtils, OnlyExternalMonitorsGiveNothing) {
  cd::SeedExternalMonitor();
  EXPECT_FALSE(GetScreenDimensions());
  EXPECT_FALSE(GetBuiltInMonitorRect());
  EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 0u);
}

TEST_F(SystemUtils, FailuresAreLoggedAndReleaseTheSet) {
  SeedPanel(Edid(34, 19, 344, 194));
  ctl::Inject::arm({.call = "CM_Get_DevNode_Status", .code = CR_NO_SUCH_DEVNODE});
  EXPECT_FALSE(GetScreenDimensions());
  EXPECT_EQ(log_.countSubstring("[critical] CM_Get_DevNode_Status failed with error code: "), 1u);
  EXPECT_FALSE(GetBuiltInMonitorRect());  // only skips the monitor
  EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 0u);
  ctl::Inject::clear();

  ctl::Inject::arm({.call = "SetupDiGetClassDevsExA", .code = ERROR_INVALID_DATA});
  EXPECT_FALSE(GetScreenDimensions());
  EXPECT_EQ(log_.countSubstring("[critical] SetupDiGetClassDevsEx failed with error code: 13"), 1u);
}

TEST_F(SystemUtils, LidStateComesFromTheRegistrationAnswer) {
  EXPECT_TRUE(IsLidOpen(500));
  ctl::power::SetLidOpen(false);
  EXPECT_FALSE(IsLidOpen(500));
  EXPECT_EQ(ctl::power::ActiveRegistrations(), 0u);
  EXPECT_EQ(ctl::power::Registrations(), 2u);
  EXPECT_EQ(ctl::power::Unregistrations(), 2u);
}

TEST_F(SystemUtils, LidWithZeroTimeOutIsFalseAndLeavesNoQuitBehind) {
  EXPECT_FALSE(IsLidOpen(0));
  EXPECT_EQ(ctl::power::Registrations(), 1u);
  EXPECT_EQ(ctl::power::ActiveRegistrations(), 0u);
  MSG msg{};
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(SystemUtils, SendKeyToWindowByTitle) {
  ctl::input::ClearJournal();
  SendKeyToWindow("No Such Window", 0x41);
  EXPECT_EQ(log_.countSubstring("[error] Window not found!"), 1u);
  EXPECT_TRUE(ctl::input::InjectedInputs().empty());

  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DefWindowProcA;
  wc.lpszClassName = "PercoreTestWindow";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "PercoreTestWindow", "Virelith Screen", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                           nullptr);
  ASSERT_NE(w, nullptr);
  SendKeyToWindow("Virelith Screen", 0xA0);
  EXPECT_EQ(GetForegroundWindow(), w);
  const auto inputs = ctl::input::InjectedInputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].input.type, INPUT_KEYBOARD);
  EXPECT_EQ(inputs[0].input.ki.wVk, 0x00A0);  // zero-extended, not 0xFFA0
  EXPECT_EQ(inputs[0].input.ki.dwFlags, 0u);
  EXPECT_EQ(inputs[1].input.ki.dwFlags, KEYEVENTF_KEYUP);
  DestroyWindow(w);
}

TEST_F(SystemUtils, ThreadNamesStayWhole) {
  const std::string name = "Algo-CVPipeline-default_pipeline";
  SetThreadName(name);
  LPWSTR description = nullptr;
  ASSERT_TRUE(SUCCEEDED(GetThreadDescription(GetCurrentThread(), &description)));
  EXPECT_EQ(ToUtf8(std::u16string_view(description)), name);
  LocalFree(description);
}

TEST_F(SystemUtils, LibraryPathAndDefaultsNextToIt) {
  const std::string path = GetDllPath();
  ASSERT_FALSE(path.empty());
  char byApi[1024] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, byApi, sizeof byApi), 0u);  // this test links the code statically
  EXPECT_EQ(path, byApi);
  const std::string folder = path.substr(0, path.find_last_of("\\/"));
  const auto hand = Ombrivance::Config::GetDefaultConfig("hand_tracker_config.yaml");
  EXPECT_EQ(hand["hand_detector"]["openvino_config"]["model_path"].as<std::string>(), folder + "/models/best.xml");
  const auto screen = Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml");
  EXPECT_EQ(screen["display_image_process"]["display_image_exe"].as<std::string>(), folder + "/still-card.exe");
  EXPECT_EQ(screen["display_image_process"]["display_image_args"][1].as<std::string>(), "Virelith Screen");
  const auto recorder = Ombrivance::Config::GetDefaultConfig("recorder_config.yaml");
  EXPECT_EQ(recorder["sensors"]["left_right_camera"]["left_camera"]["video_recorder"]["path_to_ffmpeg"].as<std::string>(), folder);
}
