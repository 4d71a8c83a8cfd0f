#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/display.h"
#include "w32/ctl/window.h"
#include "w32/dwm.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/sim/root.h"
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

// A child is visible only while every window above it is; the enumerations and the hit test
// follow the table's parents.
TEST_F(WindowTable, ChildrenFollowTheirParents) {
  HWND top = Seed(u"Top", {0, 0, 400, 400});
  SeededWindow w;
  w.className = u"Child";
  w.rect = {10, 10, 200, 200};
  w.parent = top;
  HWND child = SeededWindows::seed(pid, w);
  w.className = u"Grandchild";
  w.rect = {20, 20, 100, 100};
  w.parent = child;
  HWND grandchild = SeededWindows::seed(pid, w);
  HWND other = Seed(u"Other", {500, 500, 600, 600});

  std::vector<HWND> order;
  ASSERT_TRUE(EnumWindows(Collect, reinterpret_cast<LPARAM>(&order)));
  EXPECT_EQ(order, (std::vector<HWND>{other, top})) << "children are not top-level";
  std::vector<HWND> all, under;
  ASSERT_TRUE(EnumChildWindows(GetDesktopWindow(), Collect, reinterpret_cast<LPARAM>(&all)));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<HWND>{std::min(child, grandchild), std::max(child, grandchild)}));
  ASSERT_TRUE(EnumChildWindows(child, Collect, reinterpret_cast<LPARAM>(&under)));
  EXPECT_EQ(under, (std::vector<HWND>{grandchild}));
  EXPECT_EQ(WindowFromPoint(POINT{50, 50}), grandchild);
  EXPECT_EQ(WindowFromPoint(POINT{150, 150}), child);
  EXPECT_EQ(WindowFromPoint(POINT{550, 550}), other);

  struct Case {
    HWND hidden;
    bool top, child, grandchild;
  };
  for (const Case& c : {Case{nullptr, true, true, true}, Case{grandchild, true, true, false},
                        Case{child, true, false, false}, Case{top, false, false, false}}) {
    if (c.hidden) SeededWindows::show(c.hidden, false);
    EXPECT_EQ(IsWindowVisible(top) != FALSE, c.top);
    EXPECT_EQ(IsWindowVisible(child) != FALSE, c.child);
    EXPECT_EQ(IsWindowVisible(grandchild) != FALSE, c.grandchild);
    if (c.hidden) SeededWindows::show(c.hidden, true);
  }
  SeededWindows::show(child, false);
  EXPECT_EQ(WindowFromPoint(POINT{50, 50}), top) << "a hidden child is not hit";
}

TEST_F(WindowTable, SeedingManyAtOnceIsSeedingThemOneAfterAnother) {
  HWND first = Seed(u"First");
  std::vector<SeededWindow> ws(3);
  for (std::size_t i = 0; i < ws.size(); ++i) {
    ws[i].className = u"Many";
    ws[i].title = std::u16string(1, static_cast<char16_t>(u'a' + i));
    ws[i].rect = RECT{0, 0, 10 + static_cast<LONG>(i), 10};
  }
  std::vector<HWND> hs = SeededWindows::seedAll(pid, ws);
  ASSERT_EQ(hs.size(), 3u);
  HWND last = Seed(u"Last");
  // Handles keep counting up and each new window comes in front of the ones before it.
  EXPECT_EQ(hs[0], reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(first) + 4));
  EXPECT_EQ(last, reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(hs[2]) + 4));
  std::vector<HWND> order;
  ASSERT_TRUE(EnumWindows(Collect, reinterpret_cast<LPARAM>(&order)));
  EXPECT_EQ(order, (std::vector<HWND>{last, hs[2], hs[1], hs[0], first}));
  RECT r{};
  ASSERT_TRUE(GetWindowRect(hs[1], &r));
  EXPECT_EQ(r.right, 11);
  EXPECT_TRUE(SeededWindows::seedAll(pid, {}).empty());
}

TEST_F(WindowTable, AWriteThroughAnotherCopyOfTheTableIsSeenByTheNextCall) {
  HWND a = Seed(u"A", {0, 0, 100, 100});
  RECT r{};
  ASSERT_TRUE(GetWindowRect(a, &r));  // the model has parsed the table now
  // Another process's writer: its own document object over the same file.
  sim::SharedJson other("windows/table.json");
  other.Update([&](nlohmann::json& t) {
    for (auto& w : t["windows"])
      if (w.value("hwnd", std::uintptr_t{0}) == reinterpret_cast<std::uintptr_t>(a))
        w["rect"] = nlohmann::json::array({5, 6, 305, 206});
  });
  ASSERT_TRUE(GetWindowRect(a, &r));
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.bottom, 206);
}

TEST_F(WindowTable, GeometryVisibilityAndPlacement) {
  HWND h = Seed(u"App", RECT{10, 20, 410, 320});
  RECT r{}, c{};
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(r.right, 410);
  ASSERT_TRUE(GetClientRect(h, &c));
  EXPECT_EQ(c.left, 0);
  EXPECT_EQ(c.right, 400);
  POINT corner{0, 0};
  ASSERT_TRUE(ClientToScreen(h, &corner));
  EXPECT_EQ(corner.x, 10);
  EXPECT_EQ(corner.y, 20);
  EXPECT_FALSE(ClientToScreen(reinterpret_cast<HWND>(0x5), &corner));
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

namespace {

// The journal entries of the given calls, in order.
std::vector<ctl::Windows::Call> Journal(std::initializer_list<const char*> names) {
  std::vector<ctl::Windows::Call> out;
  for (const auto& c : ctl::Windows::calls())
    for (const char* n : names)
      if (c.call == n) out.push_back(c);
  return out;
}


class WindowCalls : public WindowTable {
 protected:
  void SetUp() override {
    WindowTable::SetUp();
    ctl::Windows::clearCalls();
    ctl::Windows::renewDeferHandles(false);
    SeededWindows::clearMessages();
  }
  void TearDown() override {
    ctl::Inject::clear();
    ctl::Windows::renewDeferHandles(false);
    WindowTable::TearDown();
  }
};

}  // namespace

TEST_F(WindowCalls, JournalKeepsPositioningShowFocusAndPostCallsInOrderWithTheirArguments) {
  HWND h = Seed(u"App", RECT{0, 0, 100, 100});
  ASSERT_TRUE(PostMessageA(h, WM_ENTERSIZEMOVE, 0, 0));
  ASSERT_TRUE(SetWindowPos(h, nullptr, 5, 6, 70, 80, SWP_NOACTIVATE | SWP_NOZORDER));
  ASSERT_TRUE(PostMessageA(h, WM_EXITSIZEMOVE, 0, 0));
  ASSERT_TRUE(RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW));
  ASSERT_TRUE(InvalidateRect(h, nullptr, TRUE));
  ShowWindowAsync(h, SW_MINIMIZE);
  BringWindowToTop(h);
  SetActiveWindow(h);
  SetFocus(h);
  AttachThreadInput(11, 22, TRUE);

  auto calls = ctl::Windows::calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.call);
  EXPECT_EQ(names, (std::vector<std::string>{"PostMessageA", "SetWindowPos", "PostMessageA", "RedrawWindow",
                                             "InvalidateRect", "ShowWindowAsync", "BringWindowToTop",
                                             "SetActiveWindow", "SetFocus", "AttachThreadInput"}));
  EXPECT_EQ(calls[0].value, WM_ENTERSIZEMOVE);
  EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{0, 5, 6, 70, 80, SWP_NOACTIVATE | SWP_NOZORDER}));
  EXPECT_EQ(calls[2].value, WM_EXITSIZEMOVE);
  EXPECT_EQ(calls[3].value, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  EXPECT_EQ(calls[4].value, TRUE);
  EXPECT_EQ(calls[5].value, SW_MINIMIZE);
  EXPECT_EQ(calls[9].target, 11u);
  EXPECT_EQ(calls[9].args, (std::vector<std::int64_t>{22}));
  for (const auto& c : calls) EXPECT_TRUE(c.result) << c.call;
  // Minimized, it keeps where it was moved as its normal rectangle.
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  ASSERT_TRUE(GetWindowPlacement(h, &wp));
  EXPECT_EQ(wp.rcNormalPosition.left, 5);
  EXPECT_EQ(wp.rcNormalPosition.bottom, 86);
  EXPECT_FALSE(RedrawWindow(reinterpret_cast<HWND>(0x5555), nullptr, nullptr, RDW_INVALIDATE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowCalls, DeferredMovesApplyOnlyAtTheEndAndFollowTheHandedBackHandle) {
  HWND a = Seed(u"A", RECT{0, 0, 100, 100});
  HWND b = Seed(u"B", RECT{0, 0, 100, 100});
  for (bool renew : {false, true}) {
    SCOPED_TRACE(renew);
    ctl::Windows::renewDeferHandles(renew);
    HDWP batch = BeginDeferWindowPos(0);
    ASSERT_NE(batch, nullptr);
    HDWP next = DeferWindowPos(batch, a, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next != batch, renew);
    if (renew) {
      // The old handle is gone once another one was handed back.
      EXPECT_EQ(DeferWindowPos(batch, b, nullptr, 1, 1, 1, 1, SWP_NOZORDER), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    next = DeferWindowPos(next, b, nullptr, 30, 40, 50, 60, SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_NE(next, nullptr);
    RECT r{};
    GetWindowRect(a, &r);
    EXPECT_EQ(r.left, renew ? 10 : 0);  // the second round starts where the first left a
    ASSERT_TRUE(EndDeferWindowPos(next));
    GetWindowRect(a, &r);
    EXPECT_EQ(r, (RECT{10, 20, 110, 120}));
    GetWindowRect(b, &r);
    EXPECT_EQ(r, (RECT{30, 40, 80, 100}));
    EXPECT_FALSE(EndDeferWindowPos(next));
    EXPECT_EQ(ctl::Windows::openDeferBatches(), 0u);
  }
  auto ends = Journal({"EndDeferWindowPos"});
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_EQ(ends[0].value, 2);
  EXPECT_TRUE(ends[0].result);
  EXPECT_FALSE(ends[1].result);
  auto defers = Journal({"DeferWindowPos"});
  ASSERT_FALSE(defers.empty());
  EXPECT_EQ(defers[0].args[1], 0);  // no insert-after
  EXPECT_EQ(defers[0].args[2], 10);
}

TEST_F(WindowCalls, AFailingDeferFreesTheBatchAndAnAbandonedOneNeverApplies) {
  HWND a = Seed(u"A", RECT{0, 0, 100, 100});
  HDWP batch = BeginDeferWindowPos(1);
  ctl::Inject::arm({"DeferWindowPos", ERROR_NOT_ENOUGH_MEMORY, {}, ctl::Occurrence::next(1)});
  EXPECT_EQ(DeferWindowPos(batch, a, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(EndDeferWindowPos(batch));
  EXPECT_EQ(DeferWindowPos(BeginDeferWindowPos(1), reinterpret_cast<HWND>(0x5555), nullptr, 0, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(ctl::Windows::openDeferBatches(), 0u);
  // A batch that is never ended moves nothing.
  HDWP open = BeginDeferWindowPos(1);
  ASSERT_NE(DeferWindowPos(open, a, nullptr, 50, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER), nullptr);
  RECT r{};
  GetWindowRect(a, &r);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(ctl::Windows::openDeferBatches(), 1u);
  EXPECT_TRUE(EndDeferWindowPos(open));
}

TEST_F(WindowCalls, PlacementKeepsFlagsAndPositionsAndMovesANormalWindow) {
  HWND h = Seed(u"App", RECT{10, 10, 210, 110});
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  ASSERT_TRUE(GetWindowPlacement(h, &wp));
  EXPECT_EQ(wp.flags, 0u);
  EXPECT_EQ(wp.ptMaxPosition.x, -1);
  wp.flags = WPF_ASYNCWINDOWPLACEMENT;
  wp.showCmd = SW_RESTORE;
  wp.ptMinPosition = POINT{3, 4};
  wp.ptMaxPosition = POINT{0, 0};
  wp.rcNormalPosition = RECT{100, 100, 500, 400};
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  WINDOWPLACEMENT back{};
  back.length = sizeof back;
  ASSERT_TRUE(GetWindowPlacement(h, &back));
  EXPECT_EQ(back.flags, WPF_ASYNCWINDOWPLACEMENT);
  EXPECT_EQ(back.ptMinPosition.x, 3);
  EXPECT_EQ(back.ptMinPosition.y, 4);
  EXPECT_EQ(back.ptMaxPosition.x, 0);
  EXPECT_EQ(back.rcNormalPosition, (RECT{100, 100, 500, 400}));
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{100, 100, 500, 400}));

  // Minimized: the normal rectangle is kept for the restore, the window stands at (-32000, -32000).
  ShowWindow(h, SW_MINIMIZE);
  wp.showCmd = SW_SHOWMINIMIZED;
  wp.rcNormalPosition = RECT{0, 0, 300, 300};
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  EXPECT_TRUE(IsIconic(h));
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, -32000);
  ShowWindow(h, SW_RESTORE);
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{0, 0, 300, 300}));

  auto sets = Journal({"SetWindowPlacement"});
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].args, (std::vector<std::int64_t>{WPF_ASYNCWINDOWPLACEMENT, SW_RESTORE, 3, 4, 0, 0, 100, 100, 500, 400}));
  ctl::Inject::arm({"SetWindowPlacement", ERROR_ACCESS_DENIED, {}, ctl::Occurrence::next(1)});
  EXPECT_FALSE(SetWindowPlacement(h, &wp));
}

// As on Windows (and Wine): a minimized top-level window stands at (-32000, -32000) in the minimized
// size, a maximized one covers its monitor's work area with its sizing borders off the edges, and
// the placement keeps the normal rectangle; minimized from maximized, it is restored maximized.
TEST_F(WindowCalls, MinimizedAndMaximizedWindowsStandWhereWindowsPutsThem) {
  ctl::display::Reset();
  ctl::display::SeedLaptop();                                  // 1920 x 1200 at (0, 0)
  ctl::display::SeedExternalMonitor();                         // 2560 x 1440 right of it
  auto work = [](POINT at) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &mi);
    return mi.rcWork;
  };
  auto grown = [](RECT r, LONG by) { return RECT{r.left - by, r.top - by, r.right + by, r.bottom + by}; };
  const RECT iconic{-32000, -32000, -31840, -31972};
  const RECT laptopMax = grown(work({0, 0}), 8), externalMax = grown(work({2000, 10}), 8);
  ASSERT_EQ(work({0, 0}), (RECT{0, 0, 1920, 1200 - 48}));
  const RECT normal{100, 100, 900, 700};
  HWND h = Seed(u"App", normal);
  struct Step {
    const char* what;
    std::function<void()> act;
    RECT rect;
    UINT showCmd;
    UINT restoreToMax;
    RECT normalAt;
  };
  const Step steps[] = {
      {"minimized", [&] { ShowWindow(h, SW_MINIMIZE); }, iconic, SW_SHOWMINIMIZED, 0, normal},
      {"restored", [&] { ShowWindow(h, SW_RESTORE); }, normal, SW_SHOWNORMAL, 0, normal},
      {"maximized", [&] { ShowWindow(h, SW_MAXIMIZE); }, laptopMax, SW_SHOWMAXIMIZED, 0, normal},
      {"minimized from maximized", [&] { ShowWindow(h, SW_SHOWMINNOACTIVE); }, iconic, SW_SHOWMINIMIZED,
       WPF_RESTORETOMAXIMIZED, normal},
      {"restored to maximized", [&] { ShowWindow(h, SW_RESTORE); }, laptopMax, SW_SHOWMAXIMIZED, 0, normal},
      {"restored from maximized", [&] { ShowWindow(h, SW_SHOWNORMAL); }, normal, SW_SHOWNORMAL, 0, normal},
      {"maximized by placement on the other monitor",
       [&] {
         WINDOWPLACEMENT wp{sizeof(WINDOWPLACEMENT), 0, SW_SHOWMAXIMIZED, {-1, -1}, {-1, -1}, {2100, 50, 2500, 450}};
         ASSERT_TRUE(SetWindowPlacement(h, &wp));
       },
       externalMax, SW_SHOWMAXIMIZED, 0, RECT{2100, 50, 2500, 450}},
      {"minimized by placement, to restore maximized",
       [&] {
         WINDOWPLACEMENT wp{sizeof(WINDOWPLACEMENT), WPF_RESTORETOMAXIMIZED, SW_SHOWMINIMIZED, {-1, -1}, {-1, -1}, normal};
         ASSERT_TRUE(SetWindowPlacement(h, &wp));
       },
       iconic, SW_SHOWMINIMIZED, WPF_RESTORETOMAXIMIZED, normal},
      {"the control side restores it", [&] { SeededWindows::setShowCmd(h, SW_SHOWNORMAL); }, normal, SW_SHOWNORMAL, 0,
       normal},
      {"the control side minimizes it", [&] { SeededWindows::setShowCmd(h, SW_SHOWMINIMIZED); }, iconic,
       SW_SHOWMINIMIZED, 0, normal},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    RECT r{};
    ASSERT_TRUE(GetWindowRect(h, &r));
    EXPECT_EQ(r, step.rect);
    WINDOWINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetWindowInfo(h, &info));
    EXPECT_EQ(info.rcWindow, step.rect);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    ASSERT_TRUE(GetWindowPlacement(h, &wp));
    EXPECT_EQ(wp.showCmd, step.showCmd);
    EXPECT_EQ(wp.rcNormalPosition, step.normalAt);
    EXPECT_EQ(wp.flags & WPF_RESTORETOMAXIMIZED, step.restoreToMax);
    EXPECT_EQ(IsIconic(h) != FALSE, step.showCmd == SW_SHOWMINIMIZED);
    EXPECT_EQ(IsZoomed(h) != FALSE, step.showCmd == SW_SHOWMAXIMIZED);
  }

  // Seeded in either state, a window stands there, its given rectangle the normal one.
  for (UINT cmd : {SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED}) {
    SeededWindow w;
    w.className = u"App";
    w.rect = RECT{2100, 50, 2500, 450};
    w.showCmd = cmd;
    HWND s = SeededWindows::seed(pid, w);
    RECT r{};
    GetWindowRect(s, &r);
    EXPECT_EQ(r, cmd == SW_SHOWMINIMIZED ? iconic : externalMax);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    GetWindowPlacement(s, &wp);
    EXPECT_EQ(wp.rcNormalPosition, w.rect);
  }
  // A child keeps its rectangle whatever its state.
  SeededWindow child;
  child.className = u"Child";
  child.parent = h;
  child.rect = RECT{10, 10, 50, 50};
  child.showCmd = SW_SHOWMINIMIZED;
  RECT r{};
  GetWindowRect(SeededWindows::seed(pid, child), &r);
  EXPECT_EQ(r, child.rect);
  ctl::display::Reset();
}

TEST_F(WindowCalls, SeededWindowsAnswerByTheirTableAndRecordEveryMessage) {
  HWND h = Seed(u"App");
  SeededWindows::setTitle(h, u"Title");
  DWORD_PTR out = 99;
  // Without a row: DefWindowProc's answers.
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 100, &out));
  EXPECT_EQ(out, 0u);
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 100, &out));
  EXPECT_EQ(out, 5u);

  struct Case {
    const char* name;
    ctl::Answer row;
    UINT flags;
    bool answered;
    DWORD_PTR result;
  };
  const Case cases[] = {
      {"result", {42, std::nullopt, false}, SMTO_ABORTIFHUNG, true, 42},
      {"row wins over the title", {7, std::nullopt, false}, SMTO_NORMAL, true, 7},
      {"no answer, abort if hung", {0, std::nullopt, true}, SMTO_ABORTIFHUNG, false, 0},
      {"no answer, time-out", {0, std::nullopt, true}, SMTO_NORMAL, false, 0},
      {"delay beyond the time-out", {1, std::chrono::milliseconds(60000), false}, SMTO_NORMAL, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UINT msg = std::string(c.name) == "row wins over the title" ? WM_GETTEXTLENGTH : WM_USER + 5;
    SeededWindows::answer(h, msg, c.row);
    out = 99;
    LRESULT ok = SendMessageTimeoutW(h, msg, 1, 2, c.flags, 50, &out);
    EXPECT_EQ(ok != 0, c.answered);
    if (c.answered) EXPECT_EQ(out, c.result);
    else EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    SeededWindows::clearAnswer(h, msg);
  }
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 100, &out));
  EXPECT_EQ(out, 5u);

  // Posts are taken even while the window is hung.
  SeededWindows::setHung(h, true);
  ASSERT_TRUE(PostMessageA(h, WM_ENTERSIZEMOVE, 3, 4));
  ASSERT_TRUE(PostMessageW(h, WM_EXITSIZEMOVE, 0, 0));
  auto msgs = SeededWindows::messages(h);
  ASSERT_EQ(msgs.size(), 10u);
  EXPECT_EQ(msgs[0].message, WM_NULL);
  EXPECT_FALSE(msgs[0].posted);
  EXPECT_EQ(msgs[2].wParam, 1u);
  EXPECT_EQ(msgs[2].lParam, 2);
  EXPECT_EQ(msgs[8].message, WM_ENTERSIZEMOVE);
  EXPECT_TRUE(msgs[8].posted);
  EXPECT_EQ(msgs[8].wParam, 3u);
  EXPECT_EQ(msgs[9].message, WM_EXITSIZEMOVE);
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x5555), WM_NULL, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // WM_CLOSE: a hung window keeps it in its queue; once it answers again, the next one closes it.
  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_TRUE(IsWindow(h));
  SeededWindows::setHung(h, false);
  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowCalls, WindowInfoGivesRectanglesAndStyles) {
  HWND h = Seed(u"App", RECT{10, 20, 210, 120});
  SeededWindows::setStyle(h, WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_TOOLWINDOW);
  WINDOWINFO wi{};
  wi.cbSize = sizeof wi;
  ASSERT_TRUE(GetWindowInfo(h, &wi));
  EXPECT_EQ(wi.cbSize, sizeof wi);
  EXPECT_EQ(wi.rcWindow, (RECT{10, 20, 210, 120}));
  EXPECT_EQ(wi.rcClient, (RECT{10, 20, 210, 120}));  // a seeded window's client is its rectangle
  EXPECT_EQ(wi.dwStyle, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EXPECT_EQ(wi.dwExStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW));
  EXPECT_FALSE(GetWindowInfo(reinterpret_cast<HWND>(0x5555), &wi));
  EXPECT_FALSE(GetWindowInfo(h, nullptr));
  ctl::Inject::arm({"GetWindowInfo", ERROR_ACCESS_DENIED, {}, ctl::Occurrence::next(1)});
  EXPECT_FALSE(GetWindowInfo(h, &wi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(WindowCalls, MovesLandWhereTheControlSideSaysAndANormalWindowsPlacementFollowsIt) {
  HWND h = Seed(u"App", RECT{0, 0, 100, 100});
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  ASSERT_TRUE(GetWindowPlacement(h, &wp));
  wp.showCmd = SW_SHOWNORMAL;
  wp.rcNormalPosition = RECT{200, 200, 300, 300};
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  ASSERT_TRUE(SetWindowPos(h, nullptr, 400, 50, 100, 100, SWP_NOZORDER | SWP_NOACTIVATE));
  WINDOWPLACEMENT back{};
  back.length = sizeof back;
  ASSERT_TRUE(GetWindowPlacement(h, &back));
  EXPECT_EQ(back.rcNormalPosition, (RECT{400, 50, 500, 150}));

  SeededWindows::setLanding(h, ctl::Landing{3, -2, false});
  wp.rcNormalPosition = RECT{10, 10, 110, 110};
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  ASSERT_TRUE(GetWindowPlacement(h, &back));
  EXPECT_EQ(back.rcNormalPosition, (RECT{13, 8, 113, 108}));
  ASSERT_TRUE(SetWindowPos(h, nullptr, 500, 500, 100, 100, SWP_NOZORDER));
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{503, 498, 603, 598}));

  SeededWindows::setLanding(h, ctl::Landing{0, 0, true});
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 50, 50, SWP_NOZORDER));
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{503, 498, 603, 598}));
  EXPECT_EQ(Journal({"SetWindowPlacement"}).back().result, TRUE);

  SeededWindows::setLanding(h, {});
  ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 50, 50, SWP_NOZORDER));
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{0, 0, 50, 50}));
}

TEST_F(WindowCalls, ANullMessageWaitsForABusyWindowAndTimesOutOnAHungOne) {
  HWND h = Seed(u"App");
  DWORD_PTR out = 99;
  SeededWindows::setReplyDelay(h, std::chrono::milliseconds(30));
  ASSERT_TRUE(SendMessageTimeoutA(h, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &out));
  EXPECT_EQ(out, 0u);
  SeededWindows::setHung(h, true);
  const auto start = w32::steady_clock::now();
  EXPECT_FALSE(SendMessageTimeoutA(h, WM_NULL, 0, 0, SMTO_NORMAL, 100, &out));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(w32::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(SeededWindows::messages(h).back().message, WM_NULL);
}
