#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/window.h"
#include "w32/dwm.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/window.h"

using namespace w32;
using w32::ctl::PseudoProcesses;
using w32::ctl::SeededWindow;
using w32::ctl::SeededWindows;

namespace {

class WindowTable : public ::testing::Test {
 protected:
  void SetUp() override { pid = PseudoProcesses::start(u"C:\\Windows\\explorer.exe"); }
  void TearDown() override { PseudoProcesses::end(pid); }
  HWND Seed(std::u16string cls, RECT r = {0, 0, 100, 100}) {
    SeededWindow w;
    w.className = std::move(cls);
    w.title = u"t";
    w.rect = r;
    return SeededWindows::seed(pid, w);
  }
  testsupport::ScopedSimRoot root;
  DWORD pid = 0;
};

BOOL Collect(HWND h, LPARAM l) {
  reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
  return TRUE;
}

TEST_F(WindowTable, ZOrderEnumerationAndWalks) {
  HWND a = Seed(u"A");
  HWND b = Seed(u"B");
  HWND c = Seed(u"C");  // front-most
  std::vector<HWND> order;
  ASSERT_TRUE(EnumWindows(Collect, reinterpret_cast<LPARAM>(&order)));
  EXPECT_EQ(order, (std::vector<HWND>{c, b, a}));
  EXPECT_EQ(GetWindow(a, GW_HWNDPREV), b);
  EXPECT_EQ(GetWindow(c, GW_HWNDPREV), nullptr);
  EXPECT_EQ(GetWindow(c, GW_HWNDNEXT), b);
  ASSERT_TRUE(BringWindowToTop(a));
  EXPECT_EQ(GetWindow(a, GW_HWNDPREV), nullptr);
  ASSERT_TRUE(SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), a);
  SeededWindows::destroy(b);
  EXPECT_FALSE(IsWindow(b));
  EXPECT_EQ(GetWindow(c, GW_HWNDNEXT), a);
  DWORD owner = 0;
  GetWindowThreadProcessId(a, &owner);
  EXPECT_EQ(owner, pid);
}

TEST_F(WindowTable, GeometryVisibilityAndPlacement) {
  HWND h = Seed(u"App", RECT{10, 20, 410, 320});
  RECT r{}, c{};
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(r.right, 410);
  ASSERT_TRUE(GetClientRect(h, &c));
  EXPECT_EQ(c.left, 0);
  EXPECT_EQ(c.right, 400);
  ASSERT_TRUE(SetWindowPos(h, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.bottom, 360);

  EXPECT_TRUE(IsWindowVisible(h));
  ShowWindow(h, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(h));
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  ASSERT_TRUE(GetWindowPlacement(h, &wp));
  EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWMINIMIZED));
  EXPECT_EQ(wp.rcNormalPosition.left, 50);
  ShowWindow(h, SW_RESTORE);
  EXPECT_FALSE(IsIconic(h));
  ShowWindow(h, SW_SHOWMAXIMIZED);
  EXPECT_TRUE(IsZoomed(h));
  ShowWindow(h, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_FALSE(GetWindowRect(reinterpret_cast<HWND>(0x5555), &r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTable, PropertiesDwmAndTopMost) {
  HWND h = Seed(u"App");
  EXPECT_EQ(GetPropA(h, "DesktopAppSpecialPosition"), nullptr);
  ASSERT_TRUE(SetPropA(h, "DesktopAppSpecialPosition", reinterpret_cast<HANDLE>(1)));
  EXPECT_EQ(GetPropA(h, "DesktopAppSpecialPosition"), reinterpret_cast<HANDLE>(1));
  DWORD cloaked = 7;
  ASSERT_EQ(DwmGetWindowAttribute(h, DWMWA_CLOAKED, &cloaked, sizeof cloaked), S_OK);
  EXPECT_EQ(cloaked, 0u);
  SeededWindows::setCloaked(h, true);
  ASSERT_EQ(DwmGetWindowAttribute(h, DWMWA_CLOAKED, &cloaked, sizeof cloaked), S_OK);
  EXPECT_NE(cloaked, 0u);
  RECT frame{};
  EXPECT_EQ(DwmGetWindowAttribute(h, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame), S_OK);
  EXPECT_EQ(DwmGetWindowAttribute(h, DWMWA_CLOAKED, &frame, sizeof frame), E_INVALIDARG);
  EXPECT_EQ(DwmGetWindowAttribute(reinterpret_cast<HWND>(0x5555), DWMWA_CLOAKED, &cloaked, sizeof cloaked), E_HANDLE);
  ASSERT_TRUE(SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_TOPMOST);
  ASSERT_TRUE(SetWindowPos(h, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_FALSE(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

TEST_F(WindowTable, OtherProgramsAnswerTheirTitle) {
  SeededWindow w;
  w.className = u"Notepad";
  w.title = u"Notes";
  HWND h = SeededWindows::seed(pid, w);
  DWORD_PTR n = 0;
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 100, &n));
  EXPECT_EQ(n, 5u);
  char16_t buf[3] = {};
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_GETTEXT, 3, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 100, &n));
  EXPECT_EQ(std::u16string(buf), u"No");
  SeededWindows::setHung(h, true);
  EXPECT_FALSE(SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 100, &n));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  char16_t cls[8] = {};
  EXPECT_EQ(GetClassNameW(h, cls, 4), 3);
  EXPECT_EQ(std::u16string(cls), u"Not");
}

TEST_F(WindowTable, PackagedProcessesHaveAFamilyName) {
  DWORD app = PseudoProcesses::start(u"C:\\Apps\\calc.exe", {}, u"Calc_8wekyb3d8bbwe");
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, app);
  ASSERT_NE(p, nullptr);
  std::vector<HWND> all;
  EnumWindows(Collect, reinterpret_cast<LPARAM>(&all));  // the window model loads kernel32.dll
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  auto fn = reinterpret_cast<LONG (*)(HANDLE, UINT32*, LPWSTR)>(GetProcAddress(kernel, "GetPackageFamilyName"));
  ASSERT_NE(fn, nullptr);
  UINT32 len = 0;
  EXPECT_EQ(fn(p, &len, nullptr), static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
  std::u16string name(len, u'\0');
  EXPECT_EQ(fn(p, &len, name.data()), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(name.c_str(), std::u16string(u"Calc_8wekyb3d8bbwe"));
  CloseHandle(p);
  HANDLE plain = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  len = 0;
  EXPECT_EQ(GetPackageFamilyName(plain, &len, nullptr), APPMODEL_ERROR_NO_PACKAGE);
  CloseHandle(plain);
  PseudoProcesses::end(app);
}

}  // namespace
