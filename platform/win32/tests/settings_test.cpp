// The touchpad gesture settings' Windows Runtime path through the backend under Wine, with a
// stand-in settings library in the system folder (Wine has none): the runtime and the string
// handles are Windows's, the library's setting objects and values reach the system only through
// adapters, and the property-value class mingw-w64 cannot declare answers as a missing class.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "paneforge/touchpad_settings.h"
#include "virelith/support/files.h"
#include "w32/com.h"
#include "w32/module.h"
#include "w32/strings.h"
#include "w32/winrt.h"

#include "wine_support.h"

namespace {

constexpr char16_t kThreeSlide[] = u"SystemSettings_Input_Touch_ThreeFingerSlideEnabled";

std::wstring SystemLibraryPath() {
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, n) + L"\\SettingsHandlers_nt.dll";
}

struct HString {
  explicit HString(const char16_t* text) {
    w32::WindowsCreateString(text, static_cast<w32::UINT32>(std::char_traits<char16_t>::length(text)), &h);
  }
  ~HString() { w32::WindowsDeleteString(h); }
  w32::HSTRING h = nullptr;
};

// The stand-in library in the system folder for the whole program (the engine keeps it loaded).
class SettingsLibrary : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(::CopyFileW(wine::TestProgram(L"SettingsHandlers_nt.dll").c_str(), SystemLibraryPath().c_str(), FALSE))
        << ::GetLastError();
  }
  // A loaded library cannot be deleted; moved out of the system folder, it goes with the prefix.
  void TearDown() override {
    const std::wstring away = wine::KnownFolder(L"TEMP") + L"\\SettingsHandlers_nt.dll.old";
    ::DeleteFileW(away.c_str());
    if (!::MoveFileExW(SystemLibraryPath().c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING))
      ::MoveFileExW(SystemLibraryPath().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
};
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new SettingsLibrary);

using SettingWritesFn = LONG (*)();

TEST(SettingsLibrary, ItsObjectsReachTheSystemThroughAdapters) {
  ASSERT_GE(w32::RoInitialize(w32::RO_INIT_MULTITHREADED), 0);
  const std::wstring path = SystemLibraryPath();
  const w32::HMODULE module = w32::LoadLibraryExW(reinterpret_cast<const char16_t*>(path.c_str()), nullptr,
                                                  LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(module, nullptr);
  const auto getSetting = reinterpret_cast<w32::GetSettingFn>(w32::GetProcAddress(module, "GetSetting"));
  ASSERT_NE(getSetting, nullptr);
  // The export itself is never handed out.
  EXPECT_NE(reinterpret_cast<void*>(getSetting),
            reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(module), "GetSetting")));
  const auto writes = reinterpret_cast<SettingWritesFn>(w32::GetProcAddress(module, "SettingWrites"));
  ASSERT_NE(writes, nullptr);
  const LONG before = writes();

  HString id(kThreeSlide);
  HString name(u"Value");
  w32::ComPtr<w32::ISettingItem> setting;
  ASSERT_EQ(getSetting(id.h, setting.GetAddressOf(), 0), S_OK);
  ASSERT_TRUE(setting);
  w32::ComPtr<w32::IInspectable> value;
  ASSERT_EQ(setting->GetValue(name.h, value.GetAddressOf()), S_OK);
  ASSERT_TRUE(value);
  w32::HSTRING className = nullptr;
  ASSERT_EQ(value->GetRuntimeClassName(&className), S_OK);
  w32::UINT32 length = 0;
  const char16_t* raw = w32::WindowsGetStringRawBuffer(className, &length);
  EXPECT_EQ(std::u16string(raw, length), u"Virelith.WineSuite.Value");
  w32::WindowsDeleteString(className);
  // The library's value claims IPropertyValue; w32's form of it is not Windows's, so no caller
  // gets the real object as one.
  w32::ComPtr<w32::IPropertyValue> property;
  EXPECT_EQ(value.As(&property), E_NOINTERFACE);
  EXPECT_FALSE(property);

  // A value the library gave goes back to it; any other object is refused before it is reached.
  EXPECT_EQ(setting->SetValue(name.h, value.Get()), S_OK);
  EXPECT_EQ(writes(), before + 1);
  EXPECT_EQ(setting->SetValue(name.h, reinterpret_cast<w32::IInspectable*>(setting.Get())), E_INVALIDARG);
  EXPECT_EQ(writes(), before + 1);

  HString propertyValue(u"Windows.Foundation.PropertyValue");
  void* factory = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(w32::RoGetActivationFactory(propertyValue.h, w32::iid_of<w32::IPropertyValueStatics>(), &factory),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(factory, nullptr);
}

// The engine finds the library and its setting objects; reading and writing values needs the
// property-value class, which fails as a missing class: each setting fails, the backup stays.
TEST(SettingsLibrary, TheEngineReachesTheLibraryAndReportsWhatItCannotRestore) {
  std::u16string read;
  EXPECT_FALSE(paneforge::GetSettingValue(kThreeSlide, read));
  EXPECT_FALSE(paneforge::SetSettingValue(kThreeSlide, u"SwitchApps"));

  const std::u16string folder = paneforge::GetDataFolder();
  const std::wstring data(folder.begin(), folder.end());
  std::filesystem::create_directories(std::filesystem::path(data));
  const std::filesystem::path backup = std::filesystem::path(data) / L"touchpadGestureSettings.json";
  std::ofstream(backup) << R"({"ThreeFingerSlideEnabled": "SwitchApps", "FourFingerTapEnabled": "ActionCenter"})";
  std::ostringstream text;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("settings", std::make_shared<spdlog::sinks::ostream_sink_mt>(text)));
  const bool restored = paneforge::RestoreTouchpadGestures(true);
  spdlog::set_default_logger(previous);
  const std::string log = text.str();
  EXPECT_FALSE(restored) << log;
  EXPECT_EQ(log.find("Cannot load SettingsHandlers_nt.dll"), std::string::npos) << log;
  EXPECT_NE(log.find("[TouchpadGestures] Failed to restore ThreeFingerSlideEnabled: \"SwitchApps\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[TouchpadGestures] Restore complete: 0/4 succeeded"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(backup));
  std::filesystem::remove(backup);
}

}  // namespace
