// Icons and GDI+: icon bitmaps handed out as copies, the shared default icon, class icons of this
// process's and other programs' windows, image files decoded into icons, and the file journal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/ctl/files.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/icon.h"
#include "w32/ctl/window.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/sync.h"
#include "w32/files.h"
#include "w32/gdi.h"
#include "w32/gdiplus.h"
#include "w32/icon.h"
#include "w32/window.h"

using namespace w32;

namespace {

class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    gdi_ = ctl::Gdi::liveCounts();
    icons_ = ctl::Icons::liveCounts();
  }
  void TearDown() override {
    EXPECT_EQ(ctl::Gdi::liveCounts().bitmaps, gdi_.bitmaps);
    EXPECT_EQ(ctl::Icons::liveCounts().icons, icons_.icons);
    EXPECT_EQ(ctl::Icons::liveCounts().gdiplusStartups, 0);
    EXPECT_EQ(ctl::Icons::liveCounts().gdiplusBitmaps, 0);
  }
  testsupport::ScopedSimRoot root;
  ctl::Gdi::Counts gdi_;
  ctl::Icons::Counts icons_;
};

TEST_F(Icons, GetIconInfoHandsOutCopiesTheCallerDeletes) {
  HICON icon = ctl::Icons::solid(16, 8, 0x80112233);
  ASSERT_TRUE(icon);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  ASSERT_TRUE(info.hbmColor);
  ASSERT_TRUE(info.hbmMask);
  BITMAP bm{};
  ASSERT_EQ(GetObjectA(info.hbmColor, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 16);
  EXPECT_EQ(bm.bmHeight, 8);
  int w = 0, h = 0;
  auto px = ctl::Gdi::readBitmap(info.hbmColor, &w, &h);
  ASSERT_EQ(px.size(), 16u * 8u * 4u);
  EXPECT_EQ(px[0], 0x33);
  EXPECT_EQ(px[3], 0x80);
  EXPECT_TRUE(DeleteObject(info.hbmColor));
  EXPECT_TRUE(DeleteObject(info.hbmMask));
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_CURSOR_HANDLE);
  EXPECT_FALSE(GetIconInfo(icon, &info));
}

TEST_F(Icons, AMonochromeIconHasNoColourBitmap) {
  HICON icon = ctl::Icons::make(32, 32, {}, false);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  EXPECT_EQ(info.hbmColor, nullptr);
  EXPECT_TRUE(DeleteObject(info.hbmMask));
  EXPECT_TRUE(DestroyIcon(icon));
}

TEST_F(Icons, TheDefaultApplicationIconIsSharedAndIconMetricsAre32) {
  HICON a = LoadIconA(nullptr, IDI_APPLICATION);
  ASSERT_TRUE(a);
  EXPECT_EQ(LoadIconA(nullptr, IDI_APPLICATION), a);
  EXPECT_TRUE(DestroyIcon(a));  // shared: stays
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(a, &info));
  EXPECT_TRUE(info.hbmColor);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  EXPECT_EQ(LoadIconW(nullptr, IDI_APPLICATION), a);
  EXPECT_EQ(LoadIconA(nullptr, reinterpret_cast<LPCSTR>(std::uintptr_t{32513})), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
  EXPECT_EQ(GetSystemMetrics(SM_CYICON), 32);
}

// A bottom-up 24-bit BMP file of one colour.
std::vector<std::uint8_t> Bmp24(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const int stride = (w * 3 + 3) & ~3;
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(stride * h);
  std::vector<std::uint8_t> f(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  f[26] = 1;
  f[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::size_t at = 54 + static_cast<std::size_t>(y * stride + x * 3);
      f[at] = b;
      f[at + 1] = g;
      f[at + 2] = r;
    }
  return f;
}

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

TEST_F(Icons, ClassIconsOfOwnAndSeededWindows) {
  HICON big = ctl::Icons::solid(32, 32, 0xff0000ff);
  HICON small = ctl::Icons::solid(16, 16, 0xff00ff00);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = u"IconClass";
  wc.hIcon = big;
  wc.hIconSm = small;
  ASSERT_TRUE(RegisterClassExW(&wc));
  HWND own = CreateWindowExW(0, u"IconClass", u"own", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_TRUE(own);
  EXPECT_EQ(GetClassLongPtrW(own, GCLP_HICON), reinterpret_cast<ULONG_PTR>(big));
  EXPECT_EQ(GetClassLongPtrW(own, GCLP_HICONSM), reinterpret_cast<ULONG_PTR>(small));

  DWORD pid = ctl::PseudoProcesses::start(u"C:\\Program Files\\App\\app.exe");
  ctl::SeededWindow sw;
  sw.className = u"Other";
  sw.title = u"other";
  sw.classIcon = big;
  HWND seeded = ctl::SeededWindows::seed(pid, sw);
  sw.classIcon = nullptr;
  HWND plain = ctl::SeededWindows::seed(pid, sw);
  EXPECT_EQ(GetClassLongPtrW(seeded, GCLP_HICON), reinterpret_cast<ULONG_PTR>(big));
  EXPECT_EQ(GetClassLongPtrW(plain, GCLP_HICON), 0u);
  EXPECT_EQ(GetClassLongPtrW(reinterpret_cast<HWND>(0x7777), GCLP_HICON), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  ctl::PseudoProcesses::end(pid);
  DestroyWindow(own);
  UnregisterClassW(u"IconClass", nullptr);
  DestroyIcon(big);
  DestroyIcon(small);
}

TEST_F(Icons, GdiplusDecodesAFileIntoAnIconAndJournalsThePath) {
  CreateDirectoryW(u"C:\\Logos", nullptr);
  auto png = Bmp24(5, 3, 10, 20, 30);
  HANDLE f = CreateFileW(u"C:\\Logos\\a.bmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(f, png.data(), static_cast<DWORD>(png.size()), &put, nullptr));
  CloseHandle(f);

  GpBitmap* bmp = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromFile(u"C:\\Logos\\a.bmp", &bmp), Gdiplus::GdiplusNotInitialized);
  Gdiplus::GdiplusStartupInput in;
  ULONG_PTR token = 0;
  ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &in, nullptr), Gdiplus::Ok);
  ctl::Files::journalPaths();
  EXPECT_EQ(GdipCreateBitmapFromFile(u"C:\\Logos\\missing.png", &bmp), Gdiplus::FileNotFound);
  ASSERT_EQ(GdipCreateBitmapFromFile(u"C:\\LOGOS\\A.BMP", &bmp), Gdiplus::Ok);
  UINT w = 0, h = 0;
  EXPECT_EQ(GdipGetImageWidth(bmp, &w), Gdiplus::Ok);
  EXPECT_EQ(GdipGetImageHeight(bmp, &h), Gdiplus::Ok);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 3u);
  HICON icon = nullptr;
  ASSERT_EQ(GdipCreateHICONFromBitmap(bmp, &icon), Gdiplus::Ok);
  EXPECT_EQ(GdipDisposeImage(bmp), Gdiplus::Ok);
  EXPECT_EQ(GdipDisposeImage(bmp), Gdiplus::InvalidParameter);
  Gdiplus::GdiplusShutdown(token);

  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  auto px = ctl::Gdi::readBitmap(info.hbmColor);
  ASSERT_EQ(px.size(), 5u * 3u * 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(px.begin(), px.begin() + 4)), (std::vector<std::uint8_t>{10, 20, 30, 255}));
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);

  auto paths = ctl::Files::journaledPaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], u"C:\\Logos\\missing.png");
  EXPECT_EQ(paths[1], u"C:\\LOGOS\\A.BMP");
  ctl::Files::journalPaths(false);
}

TEST_F(Icons, FindHandlesAreCountedUntilClosed) {
  CreateDirectoryW(u"C:\\F", nullptr);
  HANDLE f = CreateFileW(u"C:\\F\\x.scale-100.png", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(f);
  int before = ctl::Files::liveFindHandles();
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileW(u"C:\\F\\x.scale-*.png", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ctl::Files::liveFindHandles(), before + 1);
  FindClose(h);
  EXPECT_EQ(ctl::Files::liveFindHandles(), before);
}

}  // namespace
