// Window icons: the request queues, the icon handle a window gives, packaged apps' logos, the
// pixel read, the upload on the engine's own device and the copy into the client's texture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "client_texture.h"
#include "fixed_render_api.h"
#include "kernel/render_api.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/files.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/icon.h"
#include "w32/ctl/window.h"
#include "w32/d3d11.h"
#include "w32/files.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "windows/icon_texture.h"
#include "windows/icon_threads.h"
#include "windows/window_manager.h"

namespace pf = paneforge;
using namespace w32;

namespace {

void WriteFileBytes(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
  CloseHandle(f);
}

void WriteText(const std::u16string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A bottom-up 24-bit BMP of one colour.
std::vector<std::uint8_t> Bmp(int w, int h, std::uint8_t blue) {
  const int stride = (w * 3 + 3) & ~3;
  std::vector<std::uint8_t> f(54 + static_cast<std::size_t>(stride * h), 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<std::uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  f[26] = 1;
  f[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[54 + static_cast<std::size_t>(y * stride + x * 3)] = blue;
  return f;
}

class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::SeedLaptop();
    ASSERT_EQ(testsupport::UseNewRenderDevice(device_), S_OK);
    gdi_ = ctl::Gdi::liveCounts();
    icons_ = ctl::Icons::liveCounts().icons;
    finds_ = ctl::Files::liveFindHandles();
    pid_ = ctl::PseudoProcesses::start(u"C:\\Program Files\\Tool\\tool.exe");
  }
  void TearDown() override {
    ctl::PseudoProcesses::end(pid_);
    pf::SetRenderAPI(nullptr);
    EXPECT_EQ(ctl::Gdi::liveCounts().bitmaps, gdi_.bitmaps);
    EXPECT_EQ(ctl::Gdi::liveCounts().dcs, gdi_.dcs);
    EXPECT_EQ(ctl::Icons::liveCounts().icons, icons_);
    EXPECT_EQ(ctl::Icons::liveCounts().gdiplusStartups, 0);
    EXPECT_EQ(ctl::Files::liveFindHandles(), finds_);
    ctl::Files::journalPaths(false);
  }
  HWND Seed(HICON classIcon = nullptr, DWORD pid = 0) {
    ctl::SeededWindow w;
    w.className = u"ToolWindow";
    w.title = u"tool";
    w.classIcon = classIcon;
    return ctl::SeededWindows::seed(pid ? pid : pid_, w);
  }
  pf::IconSource Source(HWND h, bool uwp = false, DWORD pid = 0) {
    return pf::IconSource{h, pid ? pid : pid_, uwp, false};
  }

  testsupport::ScopedSimRoot root_;
  ComPtr<ID3D11Device> device_;
  ctl::Gdi::Counts gdi_;
  int icons_ = 0;
  int finds_ = 0;
  DWORD pid_ = 0;
};

TEST(WindowIdQueue, ServesOldestFirstWithoutDuplicates) {
  pf::WindowIdQueue q;
  for (int id : {1, 2, 3, 1}) q.Push(id);
  EXPECT_EQ(q.Pop(), 1);
  q.Push(1);  // no longer queued: goes behind 2 and 3
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), -1);
}

TEST(ManifestLogo, TheFirstLogoElementOfALine) {
  struct Case {
    const char16_t* text;
    std::optional<std::u16string> logo;
  } cases[] = {
      {u"<Properties>\n  <Logo>Assets\\StoreLogo.png</Logo>\n</Properties>", u"Assets\\StoreLogo.png"},
      {u"<Logo></Logo><Logo>a\\b.png</Logo>", u"a\\b.png"},
      {u"<Logo>a<b</Logo>", std::nullopt},
      {u"<Logo>a\\b.png\n</Logo>", std::nullopt},
      {u"no logo here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::ManifestLogo(c.text), c.logo) << ToUtf8(c.text);
}

TEST(ManifestLogo, OnlyPathsInsideTheInstallFolderAreJoined) {
  const std::u16string folder = u"C:\\Apps\\App";
  struct Case {
    const char16_t* relative;
    std::optional<std::u16string> joined;
  } cases[] = {
      {u"Assets\\StoreLogo.png", u"C:\\Apps\\App\\Assets\\StoreLogo.png"},
      {u".\\Assets\\.\\x.png", u"C:\\Apps\\App\\Assets\\x.png"},
      {u"..\\..\\x.png", std::nullopt},
      {u"Assets\\..\\..\\x.png", std::nullopt},
      {u"Assets/../x.png", std::nullopt},
      {u"C:\\Windows\\x.png", std::nullopt},
      {u"\\\\server\\share\\x.png", std::nullopt},
      {u"\\x.png", std::nullopt},
      {u"x.png:stream", std::nullopt},
      {u".", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::JoinInsideFolder(folder, c.relative), c.joined) << ToUtf8(c.relative);
}

TEST(ManifestLogo, VariantScalesAreReadByTheirLeadingDigits) {
  EXPECT_EQ(pf::VariantScale(u"StoreLogo.scale-200.png"), 200);
  EXPECT_EQ(pf::VariantScale(u"StoreLogo.scale-200_contrast-black.png"), 200);
  EXPECT_EQ(pf::VariantScale(u"StoreLogo.png"), std::nullopt);
  EXPECT_THROW(pf::VariantScale(u"StoreLogo.scale-high.png"), std::invalid_argument);
}

TEST_F(Icons, TheClassIconThenTheDefaultApplicationIcon) {
  HICON cls = ctl::Icons::solid(24, 20, 0xff102030);
  {
    pf::IconTexture withClass(nullptr, Source(Seed(cls)));
    withClass.InitIcon();
    EXPECT_EQ(withClass.Handle(), cls);
    EXPECT_EQ(withClass.Width(), 24);
    EXPECT_EQ(withClass.Height(), 20);
  }
  pf::IconTexture none(nullptr, Source(Seed()));
  none.InitIcon();
  EXPECT_EQ(none.Handle(), LoadIconA(nullptr, IDI_APPLICATION));
  EXPECT_EQ(none.Width(), 32);
  DestroyIcon(cls);
}

TEST_F(Icons, TheBigIconThenTheSmallOneThenTheClassIcon) {
  HICON big = ctl::Icons::solid(32, 32, 0xff000001);
  HICON small = ctl::Icons::solid(16, 16, 0xff000002);
  HICON cls = ctl::Icons::solid(24, 24, 0xff000003);
  auto iconOf = [&](HWND h) {
    pf::IconTexture icon(nullptr, Source(h));
    icon.InitIcon();
    return icon.Handle();
  };
  auto answer = [](HWND h, WPARAM which, HICON icon, bool none = false) {
    ctl::Answer a;
    a.result = reinterpret_cast<LRESULT>(icon);
    a.wParam = which;
    a.none = none;
    ctl::SeededWindows::answer(h, WM_GETICON, a);
  };
  HWND both = Seed(cls);
  answer(both, ICON_BIG, big);
  answer(both, ICON_SMALL, small);
  EXPECT_EQ(iconOf(both), big);
  HWND smallOnly = Seed(cls);
  answer(smallOnly, ICON_SMALL, small);
  EXPECT_EQ(iconOf(smallOnly), small);
  HWND silent = Seed(cls);
  answer(silent, ICON_BIG, nullptr, true);
  answer(silent, ICON_SMALL, nullptr, true);
  EXPECT_EQ(iconOf(silent), cls);
  // Both requests asked, big first, with the flags that never wait on a hung window.
  auto asked = ctl::SeededWindows::messages(silent);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].message, WM_GETICON);
  EXPECT_EQ(asked[0].wParam, ICON_BIG);
  EXPECT_EQ(asked[1].wParam, ICON_SMALL);
  HWND hung = Seed();
  ctl::SeededWindows::setHung(hung, true);
  EXPECT_EQ(iconOf(hung), LoadIconA(nullptr, IDI_APPLICATION));
  for (HICON h : {big, small, cls}) DestroyIcon(h);
}

TEST_F(Icons, AMaskOnlyIconReportsTheSystemSizeAndIsNeverCaptured) {
  HICON mask = ctl::Icons::make(48, 48, {}, false);
  pf::IconTexture icon(nullptr, Source(Seed(mask)));
  icon.InitIcon();
  EXPECT_EQ(icon.Width(), 32);
  EXPECT_EQ(icon.Height(), 32);
  EXPECT_FALSE(icon.Capture());
  EXPECT_FALSE(icon.Captured());
  DestroyIcon(mask);
}

// A 2 x 2 icon whose top row is (1, 2) and bottom row (3, 4) in the blue byte.
std::vector<std::uint8_t> FourPixels(std::uint8_t alpha) {
  std::vector<std::uint8_t> px;
  for (std::uint8_t b : {1, 2, 3, 4}) px.insert(px.end(), {b, 10, 20, alpha});
  return px;
}

TEST_F(Icons, PixelsAreBottomRowFirstAndOpaqueWhenNoAlphaIsSet) {
  struct Case {
    std::uint8_t alpha, expected;
  } cases[] = {{0, 255}, {7, 7}};
  for (auto c : cases) {
    HICON h = ctl::Icons::make(2, 2, FourPixels(c.alpha));
    pf::IconTexture icon(nullptr, Source(Seed(h)));
    icon.InitIcon();
    ASSERT_TRUE(icon.Capture());
    auto px = icon.Pixels();
    ASSERT_EQ(px.size(), 16u);
    EXPECT_EQ((std::vector<std::uint8_t>{px[0], px[4], px[8], px[12]}), (std::vector<std::uint8_t>{3, 4, 1, 2}));
    EXPECT_EQ((std::vector<std::uint8_t>{px[0], px[1], px[2], px[3]}), (std::vector<std::uint8_t>{3, 10, 20, c.expected}));
    DestroyIcon(h);
  }
}

class PackagedApp : public Icons {
 protected:
  void SetUp() override {
    Icons::SetUp();
    CreateDirectoryW(u"C:\\Apps", nullptr);
    CreateDirectoryW(u"C:\\Apps\\Calc", nullptr);
    CreateDirectoryW(u"C:\\Apps\\Calc\\Assets", nullptr);
    app_ = ctl::PseudoProcesses::start(u"C:\\Apps\\Calc\\Calc.exe", {}, u"Calc_8wekyb3d8bbwe");
  }
  void TearDown() override {
    ctl::PseudoProcesses::end(app_);
    Icons::TearDown();
  }
  void Manifest(const std::string& logo) {
    WriteText(u"C:\\Apps\\Calc\\AppxManifest.xml",
              "<Package>\r\n  <Properties>\r\n    <Logo>" + logo + "</Logo>\r\n  </Properties>\r\n</Package>\r\n");
  }
  void Logo(const std::u16string& name, int size) { WriteFileBytes(u"C:\\Apps\\Calc\\Assets\\" + name, Bmp(size, size, 9)); }
  // The logo chosen for the app's window, and the icon's size.
  std::u16string Chosen(int* width = nullptr) {
    pf::IconTexture icon(nullptr, Source(Seed(nullptr, app_), true, app_));
    icon.InitIcon();
    if (width) *width = icon.Width();
    return icon.LogoPath();
  }
  DWORD app_ = 0;
};

TEST_F(PackagedApp, TheHighestScaleVariantOrTheLogoAsNamed) {
  Manifest("Assets\\StoreLogo.png");
  for (auto [name, size] : {std::pair{u"StoreLogo.scale-100.png", 10}, {u"StoreLogo.scale-200.png", 20},
                            {u"StoreLogo.scale-400.png", 40}})
    Logo(name, size);
  int width = 0;
  EXPECT_EQ(Chosen(&width), u"C:\\Apps\\Calc\\Assets\\StoreLogo.scale-400.png");
  EXPECT_EQ(width, 40);
  Logo(u"StoreLogo.png", 16);
  EXPECT_EQ(Chosen(&width), u"C:\\Apps\\Calc\\Assets\\StoreLogo.png");
  EXPECT_EQ(width, 16);
}

TEST_F(PackagedApp, ScaleTextsCountByTheirLeadingDigits) {
  Manifest("Assets\\Logo.png");
  Logo(u"Logo.scale-100.png", 10);
  Logo(u"Logo.scale-200_contrast-black.png", 20);
  EXPECT_EQ(Chosen(), u"C:\\Apps\\Calc\\Assets\\Logo.scale-200.png");  // named by its scale
}

TEST_F(PackagedApp, AScaleWithoutDigitsIsLoggedAsAnExceptionAndTheDefaultIconServes) {
  Manifest("Assets\\Logo.png");
  Logo(u"Logo.scale-large.png", 10);
  testsupport::LogCapture log(std::string(), "[%l] %v");
  pf::IconTexture icon(nullptr, Source(Seed(nullptr, app_), true, app_));
  icon.InitIcon();
  EXPECT_EQ(icon.Handle(), LoadIconA(nullptr, IDI_APPLICATION));
  const auto lines = log.lines();
  const auto at = std::find(lines.begin(), lines.end(), "[error]  => Exception ");
  ASSERT_NE(at, lines.end()) << log.dump();
  ASSERT_NE(std::next(at), lines.end());
  EXPECT_EQ(*std::next(at), "[error] stoi");  // the reason on a line of its own
}

TEST_F(PackagedApp, ALogoOutsideTheInstallFolderGivesTheDefaultIcon) {
  CreateDirectoryW(u"C:\\Secret", nullptr);
  WriteFileBytes(u"C:\\Secret\\x.png", Bmp(8, 8, 1));
  Manifest("..\\..\\Secret\\x.png");
  ctl::Files::journalPaths();
  pf::IconTexture icon(nullptr, Source(Seed(nullptr, app_), true, app_));
  icon.InitIcon();
  EXPECT_EQ(icon.LogoPath(), u"");
  EXPECT_EQ(icon.Handle(), LoadIconA(nullptr, IDI_APPLICATION));
  for (const auto& p : ctl::Files::journaledPaths())
    EXPECT_EQ(p.rfind(u"C:\\Apps\\Calc\\", 0), 0u) << ToUtf8(p);
}

TEST_F(PackagedApp, NoManifestOrNoMatchingVariantGivesTheDefaultIcon) {
  EXPECT_EQ(Chosen(), u"");
  Manifest("Assets\\Missing.png");
  EXPECT_EQ(Chosen(), u"");
}

class Upload : public Icons {
 protected:
  void SetUp() override {
    Icons::SetUp();
    pixels_ = FourPixels(200);
    handle_ = ctl::Icons::make(2, 2, pixels_);
    icon_ = std::make_unique<pf::IconTexture>(nullptr, Source(Seed(handle_)));
    icon_->InitIcon();
    ASSERT_TRUE(icon_->Capture());
    // The upload thread's device, made here as the manager would.
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                upload_.GetAddressOf(), nullptr, nullptr),
              S_OK);
  }
  void TearDown() override {
    icon_.reset();
    DestroyIcon(handle_);
    Icons::TearDown();
  }
  std::vector<std::uint8_t> pixels_;
  HICON handle_ = nullptr;
  std::unique_ptr<pf::IconTexture> icon_;
  ComPtr<ID3D11Device> upload_;
};

TEST_F(Upload, WrongSizesAndFormatsAreRefusedAndNothingIsWritten) {
  auto wrongSize = testsupport::MakeClientTexture(device_.Get(), 3, 2);
  auto wrongFormat = testsupport::MakeClientTexture(device_.Get(), 2, 2, DXGI_FORMAT_R16G16B16A16_FLOAT);
  for (ID3D11Texture2D* t : {wrongSize.Get(), wrongFormat.Get()}) {
    icon_->SetClientTexture(t);
    EXPECT_FALSE(icon_->Upload(upload_.Get()));
    EXPECT_FALSE(icon_->Uploaded());
  }
  EXPECT_FALSE(icon_->CopyToTargetTexture());
  EXPECT_EQ(ctl::D3D11::ReadTexture(wrongFormat.Get()), std::vector<std::uint8_t>(2 * 2 * 8, 0));
}

TEST_F(Upload, TheClientTextureHoldsTheIconAfterTheCopy) {
  auto client = testsupport::MakeClientTexture(device_.Get(), 2, 2);
  EXPECT_FALSE(icon_->Upload(upload_.Get()));  // no client texture yet
  icon_->SetClientTexture(client.Get());
  ASSERT_TRUE(icon_->Upload(upload_.Get()));
  EXPECT_TRUE(icon_->Uploaded());
  ASSERT_TRUE(icon_->CopyToTargetTexture());
  UINT pitch = 0;
  auto bytes = ctl::D3D11::ReadTexture(client.Get(), &pitch);
  EXPECT_EQ(pitch, 8u);
  EXPECT_EQ(bytes, icon_->Pixels());
  EXPECT_EQ(bytes[0], 3);  // the icon's bottom row first
}

TEST_F(Upload, TheSharedTextureCopiesTheClientDescriptionAndIsShareable) {
  auto client = testsupport::MakeClientTexture(device_.Get(), 2, 2);
  ComPtr<ID3D11Texture2D> shared;
  shared.Attach(pf::UploadManager::CreateSharedTexture(upload_.Get(), client.Get()));
  ASSERT_TRUE(shared);
  D3D11_TEXTURE2D_DESC a{}, b{};
  client->GetDesc(&a);
  shared->GetDesc(&b);
  EXPECT_EQ(b.MiscFlags, D3D11_RESOURCE_MISC_SHARED);
  b.MiscFlags = a.MiscFlags;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(pf::UploadManager::CreateSharedTexture(nullptr, client.Get()), nullptr);
}

TEST_F(Icons, TheUploadDeviceIsMadeOnTheClientAdapter) {
  ctl::D3D11::ClearCopyJournal();
  pf::UploadManager manager([](std::int32_t) { return nullptr; });
  manager.CreateDevice();
  ASSERT_TRUE(manager.Device());
  auto made = ctl::D3D11::DeviceCreations();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].driverType, D3D_DRIVER_TYPE_UNKNOWN);
  EXPECT_EQ(made[0].flags, D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  EXPECT_EQ(made[0].levels, (std::vector<D3D_FEATURE_LEVEL>{D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                            D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                            D3D_FEATURE_LEVEL_9_2, D3D_FEATURE_LEVEL_9_1}));
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(device_->QueryInterface(iid_of<IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  dxgi->GetAdapter(adapter.GetAddressOf());
  DXGI_ADAPTER_DESC desc{};
  adapter->GetDesc(&desc);
  EXPECT_EQ(made[0].adapter.LowPart, desc.AdapterLuid.LowPart);
  EXPECT_EQ(made[0].adapter.HighPart, desc.AdapterLuid.HighPart);
  manager.Finalize();
  EXPECT_EQ(manager.Device(), nullptr);
}

TEST_F(Icons, WithoutAClientDeviceNoUploadDeviceIsMade) {
  pf::SetRenderAPI(nullptr);
  pf::UploadManager manager([](std::int32_t) { return nullptr; });
  manager.CreateDevice();
  EXPECT_EQ(manager.Device(), nullptr);
}

// What the window manager tells the client.
class RecordingHost : public pf::WindowManagerHost {
 public:
  void Send(const ::Message& m) override {
    std::lock_guard lk(mutex);
    messages.push_back(m);
  }
  pf::VirtualDisplayInfo VirtualDisplay() override { return {RECT{0, 0, 1920, 1200}, true, 60}; }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  bool SetFocusedWindowId(std::int32_t) override { return false; }
  std::size_t Count(std::int32_t kind) {
    std::lock_guard lk(mutex);
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](auto& m) { return m.kind == kind; }));
  }
  std::mutex mutex;
  std::vector<::Message> messages;
};

// The icon threads run on their own: wait for them with a guard long enough for a busy machine.
using testsupport::Eventually;

TEST_F(Icons, ARequestedIconReachesTheClientTextureAtTheRenderEvent) {
  HICON h = ctl::Icons::make(2, 2, FourPixels(0));
  HWND hwnd = Seed(h);
  auto hostOwner = std::make_unique<RecordingHost>();
  RecordingHost* host = hostOwner.get();
  {
    pf::WindowManager manager(std::move(hostOwner), false);
    manager.Initialize(u"", false, false, true);
    manager.RunPass();
    auto window = manager.GetWindowByHwnd(hwnd);
    ASSERT_TRUE(window);
    const std::int32_t id = window->Id();
    ASSERT_TRUE(Eventually([&] { return manager.Uploads()->Initialized(); }));

    auto client = testsupport::MakeClientTexture(device_.Get(), 2, 2);
    EXPECT_TRUE(manager.SetWindowIconTexture(id, client.Get()));  // before the capture: nothing happens
    EXPECT_FALSE(manager.SetWindowIconTexture(9999, client.Get()));
    ASSERT_TRUE(Eventually([&] { return manager.Uploads()->Queue().Size() == 0; }));
    manager.RequestCaptureIcon(id);
    manager.RequestCaptureIcon(id);
    ASSERT_TRUE(Eventually([&] { return host->Count(PF_MSG_WINDOW_ICON_CAPTURED) == 1; }));
    ASSERT_TRUE(Eventually([&] { return manager.Captures()->Queue().Size() == 0; }));
    EXPECT_EQ(host->Count(PF_MSG_WINDOW_ICON_CAPTURED), 1u);
    {
      std::lock_guard lk(host->mutex);
      auto it = std::find_if(host->messages.begin(), host->messages.end(),
                             [](auto& m) { return m.kind == PF_MSG_WINDOW_ICON_CAPTURED; });
      EXPECT_EQ(it->windowId, id);
      EXPECT_EQ(it->value, reinterpret_cast<std::uint64_t>(hwnd));
    }
    auto expected = window->Icon()->Pixels();
    EXPECT_EQ(expected[3], 255);  // no alpha at all: opaque
    manager.CopyUploadedIcons();
    EXPECT_EQ(ctl::D3D11::ReadTexture(client.Get()), std::vector<std::uint8_t>(16, 0));

    EXPECT_TRUE(manager.SetWindowIconTexture(id, client.Get()));
    EXPECT_TRUE(Eventually([&] {
      manager.CopyUploadedIcons();
      return ctl::D3D11::ReadTexture(client.Get()) == expected;
    }));
    // Uploaded once: a second texture is stored but stays empty.
    auto second = testsupport::MakeClientTexture(device_.Get(), 2, 2);
    EXPECT_TRUE(manager.SetWindowIconTexture(id, second.Get()));
    EXPECT_TRUE(Eventually([&] { return manager.Uploads()->Queue().Size() == 0; }));
    manager.CopyUploadedIcons();
    EXPECT_EQ(window->Icon()->ClientTexture(), second.Get());
    EXPECT_EQ(ctl::D3D11::ReadTexture(second.Get()), std::vector<std::uint8_t>(16, 0));
    window.reset();
    manager.Finalize();
    EXPECT_EQ(manager.Uploads(), nullptr);
  }
  DestroyIcon(h);
}

TEST_F(Icons, AWindowStillLoadingItsIconIsServedAfterEveryWaitingId) {
  HICON h = ctl::Icons::solid(4, 4, 0xff112233);
  HWND slow = Seed();
  ctl::Answer late;
  late.result = reinterpret_cast<LRESULT>(h);
  late.delay = std::chrono::seconds(5);  // past both 3 s requests: the start-up task takes 6 s
  ctl::SeededWindows::answer(slow, WM_GETICON, late);
  HWND quick = Seed(h);
  auto hostOwner = std::make_unique<RecordingHost>();
  RecordingHost* host = hostOwner.get();
  {
    pf::WindowManager manager(std::move(hostOwner), false);
    manager.Initialize(u"", false, false, true);
    manager.RunPass();
    auto a = manager.GetWindowByHwnd(slow), b = manager.GetWindowByHwnd(quick);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Eventually([&] { return b->Icon()->InitDone(); }));
    ASSERT_FALSE(a->Icon()->InitDone());

    // Driven by hand, beside the manager's own thread and queue.
    pf::CaptureManager captures([&](std::int32_t id) { return manager.GetWindow(id); });
    captures.Request(a->Id());
    captures.Request(b->Id());
    captures.RunOnce();  // a: not ready, back in the queue behind b
    EXPECT_EQ(host->Count(PF_MSG_WINDOW_ICON_CAPTURED), 0u);
    captures.RunOnce();
    ASSERT_EQ(host->Count(PF_MSG_WINDOW_ICON_CAPTURED), 1u);
    EXPECT_EQ(host->messages.back().windowId, b->Id());
    ASSERT_TRUE(Eventually([&] { return a->Icon()->InitDone(); }, std::chrono::seconds(20)));
    captures.RunOnce();
    EXPECT_EQ(host->Count(PF_MSG_WINDOW_ICON_CAPTURED), 2u);
    EXPECT_EQ(host->messages.back().windowId, a->Id());
    EXPECT_EQ(captures.Queue().Size(), 0u);
    a.reset();
    b.reset();
    manager.Finalize();
  }
  DestroyIcon(h);
}

}  // namespace
