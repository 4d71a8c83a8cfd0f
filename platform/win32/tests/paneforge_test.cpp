// Paneforge.dll under Wine, loaded as the 3D client loads it (LoadLibraryW) and driven through its
// exports only: the window list over windows of this process and of a second one, the GDI capture
// of the other process's window, a queued resize, and the engine's low-level keyboard hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "paneforge/contracts/input.h"
#include "paneforge/paneforge.h"
#include "w32/unity.h"
#include "window_owner.h"

namespace {

// The loaded plug-in and its exports by name.
class Plugin {
 public:
  Plugin() : module_(::LoadLibraryW(wine::Deliverable(L"Paneforge.dll").c_str())) {}
  ~Plugin() {
    if (module_) ::FreeLibrary(module_);
  }
  bool Loaded() const { return module_ != nullptr; }
  template <class Fn>
  Fn Get(const char* name) const {
    auto* address = reinterpret_cast<void*>(::GetProcAddress(module_, name));
    if (!address) throw std::runtime_error(std::string("Paneforge.dll does not export ") + name);
    return reinterpret_cast<Fn>(address);
  }

 private:
  HMODULE module_;
};

std::unique_ptr<Plugin> g_plugin;
#define PF(name) g_plugin->Get<decltype(&::name)>(#name)

// What the engine told the client.
std::mutex g_lock;
std::vector<Message> g_messages;
std::vector<paneforge::AcquiredKeyEvent> g_keys;

void OnMessage(Message m) {
  std::lock_guard lk(g_lock);
  g_messages.push_back(m);
}
void OnKey(paneforge::AcquiredKeyEvent e) {
  std::lock_guard lk(g_lock);
  g_keys.push_back(e);
}

// The client's Unity interfaces with a Direct3D 11 renderer. The GDI capture reads pixels on the
// CPU and hands them to the device only when the client set a target texture, which these tests
// never do; the device answers no other interface, so the engine makes no device of its own.
struct ClientDevice final : ::IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
} g_device;
w32::ID3D11Device* TokenDevice() {
  return reinterpret_cast<w32::ID3D11Device*>(static_cast<::IUnknown*>(&g_device));
}
w32::IUnityGraphics g_graphics{{},
                               [] { return w32::kUnityGfxRendererD3D11; },
                               [](w32::IUnityGraphicsDeviceEventCallback) {},
                               [](w32::IUnityGraphicsDeviceEventCallback) {},
                               [](int) { return 0; }};
w32::IUnityGraphicsD3D11 g_d3d11{{}, &TokenDevice};
w32::IUnityInterface* InterfaceOf(std::uint64_t high, std::uint64_t low) {
  const w32::UnityInterfaceGUID guid{high, low};
  if (guid == w32::UnityGuidOf<w32::IUnityGraphics>()) return &g_graphics;
  if (guid == w32::UnityGuidOf<w32::IUnityGraphicsD3D11>()) return &g_d3d11;
  return nullptr;
}
w32::IUnityInterfaces g_interfaces{
    [](w32::UnityInterfaceGUID g) { return InterfaceOf(g.m_GUIDHigh, g.m_GUIDLow); },
    [](w32::UnityInterfaceGUID, w32::IUnityInterface*) {}, &InterfaceOf,
    [](std::uint64_t, std::uint64_t, w32::IUnityInterface*) {}};

constexpr wchar_t kOwnTitle[] = L"Wine own window";
constexpr wchar_t kOwnToolTitle[] = L"Wine own tool window";
constexpr wchar_t kOwnHiddenTitle[] = L"Wine own hidden window";
constexpr wchar_t kShellTitle[] = L"Widgets";  // a name of the shell list

std::wstring Text(PFBstr s) {
  std::wstring out = s ? std::wstring(reinterpret_cast<const wchar_t*>(s)) : std::wstring();
  if (s) ::SysFreeString(reinterpret_cast<BSTR>(s));
  return out;
}

class PaneforgeUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    owner_ = std::make_unique<wine::Child>(wine::Quoted(wine::TestProgram(L"win32_window_owner.exe")));
    own_.push_back(std::make_unique<wine::OwnWindow>(wine::WindowSpec{RECT{40, 40, 300, 240}, kOwnTitle}));
    own_.push_back(std::make_unique<wine::OwnWindow>(wine::WindowSpec{
        RECT{320, 40, 520, 200}, kOwnToolTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_TOOLWINDOW}));
    own_.push_back(std::make_unique<wine::OwnWindow>(
        wine::WindowSpec{RECT{540, 40, 740, 200}, kOwnHiddenTitle, WS_OVERLAPPEDWINDOW}));
    own_.push_back(std::make_unique<wine::OwnWindow>(wine::WindowSpec{RECT{760, 40, 960, 200}, kShellTitle}));
    ASSERT_TRUE(testsupport::Eventually(
        [] {
          for (const wchar_t* t : {owner::kMainTitle, owner::kOwnedTitle, owner::kMinimizedTitle, owner::kToolTitle})
            if (!Other(t)) return false;
          return true;
        },
        wine::kGuard));

    g_plugin = std::make_unique<Plugin>();
    ASSERT_TRUE(g_plugin->Loaded()) << ::GetLastError();
    PF(UnityPluginLoad)(reinterpret_cast<IUnityInterfaces*>(&g_interfaces));
    PaneforgeParams p = PaneforgeParamsDefaults();
    p.deferSecondPhase = false;
    p.includeOwnProcessWindows = true;
    p.initPower = true;  // with the desktop monitors, as the client starts the engine
    p.keyCallback = reinterpret_cast<PFInputCallback>(&OnKey);
    p.messageCallback = &OnMessage;
    ASSERT_TRUE(PF(PFInitialize)("WineSuite", &p));
  }
  static void TearDownTestSuite() {
    if (g_plugin && g_plugin->Loaded()) {
      PF(PFFinalize)();
      PF(UnityPluginUnload)();
    }
    g_plugin.reset();
    own_.clear();
    owner_.reset();
  }

  static HWND Other(const wchar_t* title) { return ::FindWindowW(wine::SuiteWindowClass(), title); }
  static HWND Own(const wchar_t* title) {
    for (const auto& w : own_) {
      wchar_t text[128] = {};
      ::GetWindowTextW(w->Handle(), text, 128);
      if (std::wstring(text) == title) return w->Handle();
    }
    return nullptr;
  }

  // The engine's window list: every window id the engine answers for, by handle (ids start at 1
  // and grow by one per window made).
  static std::map<HWND, std::int32_t> Listed() {
    std::map<HWND, std::int32_t> out;
    for (std::int32_t id = 1; id < 256; ++id)
      if (auto h = static_cast<HWND>(PF(RurGetWindowHandle)(id))) out[h] = id;
    return out;
  }
  static std::optional<std::int32_t> IdOf(HWND hwnd) {
    auto listed = Listed();
    auto it = listed.find(hwnd);
    return it == listed.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
  }
  static std::optional<std::int32_t> WaitForId(HWND hwnd) {
    std::optional<std::int32_t> id;
    testsupport::Eventually([&] { return (id = IdOf(hwnd)).has_value(); }, wine::kGuard);
    return id;
  }
  static bool AddedMessageFor(std::int32_t id, HWND hwnd) {
    std::lock_guard lk(g_lock);
    for (const auto& m : g_messages)
      if (m.kind == PF_MSG_WINDOW_ADDED && m.windowId == id && m.value == reinterpret_cast<std::uint64_t>(hwnd))
        return true;
    return false;
  }

  static inline std::unique_ptr<wine::Child> owner_;
  static inline std::vector<std::unique_ptr<wine::OwnWindow>> own_;
};

TEST_F(PaneforgeUnderWine, ExportsEveryNameTheClientLooksUp) {
  for (const char* name : {"PFInitialize", "PFFinalize", "RurGetWindowHandle", "RurWindowCreateCapture",
                           "RurGetWindowPixels", "RurWindowSetSize", "RurProcessWindowOperationsQeueue",
                           "UnityPluginLoad", "RurDumpJSON"})
    EXPECT_NE(::GetProcAddress(::GetModuleHandleW(L"Paneforge.dll"), name), nullptr) << name;
}

TEST_F(PaneforgeUnderWine, TheWindowListHoldsTheVisibleWindowsAndForwardsThoseTheFiltersPass) {
  struct Expected {
    HWND hwnd;
    const wchar_t* title;
    bool forwarded, altTab, utility;
  };
  const Expected windows[] = {
      {Own(kOwnTitle), kOwnTitle, true, true, false},
      {Own(kOwnToolTitle), kOwnToolTitle, false, false, true},
      {Own(kShellTitle), kShellTitle, false, true, false},
      {Other(owner::kMainTitle), owner::kMainTitle, true, true, false},
      {Other(owner::kOwnedTitle), owner::kOwnedTitle, true, true, false},
      {Other(owner::kMinimizedTitle), owner::kMinimizedTitle, true, true, false},
      {Other(owner::kToolTitle), owner::kToolTitle, false, false, true},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(testing::Message() << std::string(w.title, w.title + std::wcslen(w.title)));
    ASSERT_NE(w.hwnd, nullptr);
    const auto id = WaitForId(w.hwnd);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(Text(PF(RurGetWindowTitle)(*id)), w.title);
    EXPECT_EQ(Text(PF(RurGetWindowClassName)(*id)), wine::SuiteWindowClass());
    EXPECT_EQ(AddedMessageFor(*id, w.hwnd), w.forwarded);
    // The window's own flag follows at the pass after the one that added it.
    EXPECT_TRUE(testsupport::Eventually([&] { return PF(RurIsVirelithWindow)(*id) == w.forwarded; }, wine::kGuard));
    EXPECT_EQ(PF(RurIsAltTabWindow)(*id), w.altTab);
    EXPECT_EQ(PF(RurIsWindowUtility)(*id), w.utility);
    EXPECT_FALSE(PF(RurIsDesktop)(*id));
  }
  // A window that is not visible is not listed, however long the list runs.
  const HWND hidden = Own(kOwnHiddenTitle);
  ASSERT_NE(hidden, nullptr);
  const HWND last = Other(owner::kToolTitle);
  ASSERT_TRUE(testsupport::Eventually([&] { return IdOf(last).has_value(); }, wine::kGuard));
  EXPECT_FALSE(IdOf(hidden).has_value());

  // What the list knows of the other process's windows.
  const HWND main = Other(owner::kMainTitle);
  const auto mainId = *IdOf(main);
  EXPECT_EQ(static_cast<DWORD>(PF(RurGetWindowProcessId)(mainId)), owner_->Pid());
  EXPECT_EQ(Text(PF(RurGetWindowProcessName)(mainId)), L"win32_window_owner.exe");
  EXPECT_EQ(PF(RurGetWindowOwnerHandle)(mainId), nullptr);
  const auto ownedId = *IdOf(Other(owner::kOwnedTitle));
  EXPECT_EQ(PF(RurGetWindowOwnerHandle)(ownedId), main);
  const auto minimizedId = *IdOf(Other(owner::kMinimizedTitle));
  EXPECT_TRUE(PF(RurIsWindowIconic)(minimizedId));
  EXPECT_EQ(PF(RurGetWindowShowState)(minimizedId), SW_SHOWMINIMIZED);
  EXPECT_FALSE(PF(RurIsWindowIconic)(mainId));
  EXPECT_EQ(PF(RurGetWindowShowState)(mainId), SW_SHOWNORMAL);
}

TEST_F(PaneforgeUnderWine, EveryMonitorIsADesktopAndThePrimaryOneIsTheRealDesktop) {
  std::vector<HMONITOR> monitors;
  ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM out) {
        reinterpret_cast<std::vector<HMONITOR>*>(out)->push_back(m);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&monitors));
  ASSERT_FALSE(monitors.empty());
  std::vector<std::int32_t> desktops;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        desktops.clear();
        for (const auto& [hwnd, id] : Listed())
          if (PF(RurIsDesktop)(id)) desktops.push_back(id);
        return desktops.size() == monitors.size();
      },
      wine::kGuard));
  const HMONITOR primary = ::MonitorFromWindow(::GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY);
  std::int32_t primaryId = -1;
  for (auto id : desktops) {
    EXPECT_EQ(static_cast<HWND>(PF(RurGetWindowHandle)(id)), ::GetDesktopWindow());
    std::lock_guard lk(g_lock);
    EXPECT_TRUE(std::any_of(g_messages.begin(), g_messages.end(),
                            [&](const Message& m) { return m.kind == PF_MSG_DESKTOP_ADDED && m.windowId == id; }));
    if (PF(RurIsMainDisplay)(id)) primaryId = id;
  }
  ASSERT_NE(primaryId, -1);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(::GetMonitorInfoW(primary, &info));
  const PFRect r = PF(RurGetWindowRect)(primaryId);
  EXPECT_TRUE(wine::SameRect(RECT{r.left, r.top, r.right, r.bottom}, info.rcMonitor));
  // No virtual display in this build: the primary monitor is the real display, and none is virtual.
  EXPECT_EQ(PF(RurGetPrimaryDesktopMonitor)(), primaryId);
  EXPECT_EQ(PF(RurGetRealDesktop)(), primaryId);
  EXPECT_EQ(PF(RurGetVirelithDisplay)(), -1);
  EXPECT_FALSE(PF(RurIsVirelithDisplay)(primaryId));
}

TEST_F(PaneforgeUnderWine, TheGdiCaptureOfAnotherProcessWindowReturnsThePixelsItPainted) {
  const HWND main = Other(owner::kMainTitle);
  const auto id = WaitForId(main);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(PF(RurWindowCreateCapture)(*id));
  // No capture framework in this build: the engine took its GDI path.
  EXPECT_TRUE(PF(RurWindowIsCaptureSessionGDI)(*id));
  EXPECT_FALSE(PF(RurWindowIsCaptureSessionWGC)(*id));
  PF(RurWindowStartCapture)(*id, false);

  // The capture holds the whole window when PrintWindow printed it, else the client area that the
  // BitBlt path read: the client area's middle in the capture's own coordinates.
  const RECT window = wine::WindowRectOf(main);
  RECT client{};
  ::GetClientRect(main, &client);
  POINT origin{0, 0};
  ::ClientToScreen(main, &origin);
  ASSERT_TRUE(testsupport::Eventually([&] { return PF(RurGetWindowTextureWidth)(*id) > 0; }, wine::kGuard));
  const bool whole = PF(RurGetWindowTextureWidth)(*id) == window.right - window.left;
  if (whole) {
    EXPECT_EQ(PF(RurGetWindowTextureHeight)(*id), window.bottom - window.top);
  } else {
    EXPECT_EQ(PF(RurGetWindowTextureWidth)(*id), client.right);
    EXPECT_EQ(PF(RurGetWindowTextureHeight)(*id), client.bottom);
  }
  const int x = (whole ? origin.x - window.left : 0) + client.right / 2 - 8;
  const int y = (whole ? origin.y - window.top : 0) + client.bottom / 2 - 8;
  auto painted = [](const std::uint8_t* px) {
    return px[0] == GetRValue(owner::kFill) && px[1] == GetGValue(owner::kFill) && px[2] == GetBValue(owner::kFill);
  };
  std::vector<std::uint8_t> pixels(16 * 16 * 4);
  bool all = false;
  testsupport::Eventually(
      [&] {
        if (!PF(RurGetWindowPixels)(*id, pixels.data(), x, y, 16, 16)) return false;
        all = true;
        for (std::size_t i = 0; i < pixels.size(); i += 4) all = all && painted(&pixels[i]);
        return all;
      },
      wine::kGuard);
  EXPECT_TRUE(all) << "first pixel " << int{pixels[0]} << "," << int{pixels[1]} << "," << int{pixels[2]};
  PF(RurWindowStopCapture)(*id);
}

TEST_F(PaneforgeUnderWine, AQueuedResizeOfAnotherProcessWindowLandsWhenTheQueueIsDrained) {
  const HWND owned = Other(owner::kOwnedTitle);
  const auto id = WaitForId(owned);
  ASSERT_TRUE(id.has_value());
  const RECT before = wine::WindowRectOf(owned);
  PF(RurWindowSetSize)(*id, 300, 220);
  EXPECT_TRUE(PF(RurProcessWindowOperationsQeueue)(*id));
  // The size changes in place: the top-left corner stays.
  const RECT expected{before.left, before.top, before.left + 300, before.top + 220};
  EXPECT_TRUE(testsupport::Eventually([&] { return wine::SameRect(wine::WindowRectOf(owned), expected); },
                                      wine::kGuard));
  // The engine's record follows at its next pass.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return PF(RurGetWindowWidth)(*id) == 300 && PF(RurGetWindowHeight)(*id) == 220; }, wine::kGuard));
}

TEST_F(PaneforgeUnderWine, TheEnginesLowLevelKeyboardHookSeesASentKey) {
  INPUT keys[2]{};
  for (auto& k : keys) {
    k.type = INPUT_KEYBOARD;
    k.ki.wVk = VK_F15;
  }
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(::SendInput(2, keys, sizeof(INPUT)), 2u);
  auto seen = [](bool down) {
    std::lock_guard lk(g_lock);
    for (const auto& k : g_keys)
      if (k.keyCode == VK_F15 && k.down == down) return (k.flags & LLKHF_INJECTED) != 0;
    return false;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return seen(true) && seen(false); }, wine::kGuard));
}

}  // namespace
