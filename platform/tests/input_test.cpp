#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/input.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/sync.h"
#include "w32/thread.h"
#include "w32/window.h"

using namespace w32;

namespace {

INPUT Key(WORD vk, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = flags;
  return in;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::input::ClearJournal();
    ctl::Inject::clear();
  }
};

}  // namespace

TEST_F(InputTest, SendInputRecordsEveryEventInOrder) {
  INPUT events[2] = {Key(0x41, 0), Key(0x41, KEYEVENTF_KEYUP)};
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 2u);
  const auto journal = ctl::input::InjectedInputs();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].input.ki.wVk, 0x41);
  EXPECT_EQ(journal[0].input.ki.dwFlags, 0u);
  EXPECT_EQ(journal[1].input.ki.dwFlags, KEYEVENTF_KEYUP);
  EXPECT_EQ(journal[1].call, 1u);
  EXPECT_EQ(ctl::input::SendInputCalls(), 1u);
}

// The asynchronous state follows what the control side holds down and what reaches Windows.
TEST_F(InputTest, AsyncKeyStateFollowsHeldKeysAndInjectedKeyUps) {
  ctl::input::SetKeyDown(VK_LSHIFT, true);
  ctl::input::SetKeyDown('Q', true);
  EXPECT_EQ(static_cast<std::uint16_t>(GetAsyncKeyState(VK_LSHIFT)), 0x8000u);
  EXPECT_EQ(GetAsyncKeyState('A'), 0);
  EXPECT_EQ(GetAsyncKeyState(256), 0);
  EXPECT_EQ(ctl::input::KeysDown(), (std::vector<DWORD>{'Q', VK_LSHIFT}));
  INPUT up = Key(VK_LSHIFT, KEYEVENTF_KEYUP);
  ASSERT_EQ(SendInput(1, &up, sizeof(INPUT)), 1u);
  EXPECT_EQ(GetAsyncKeyState(VK_LSHIFT), 0);
  INPUT down = Key('A', 0);
  ASSERT_EQ(SendInput(1, &down, sizeof(INPUT)), 1u);
  EXPECT_NE(GetAsyncKeyState('A') & 0x8000, 0);
  ctl::input::SetKeyDown('Q', false);
  ctl::input::SetKeyDown('A', false);
  EXPECT_TRUE(ctl::input::KeysDown().empty());
}

TEST_F(InputTest, WrongSizeOrTypeIsRefused) {
  INPUT e = Key(0x41, 0);
  SetLastError(0);
  EXPECT_EQ(SendInput(1, &e, sizeof(INPUT) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  e.type = 7;
  EXPECT_EQ(SendInput(1, &e, sizeof(INPUT)), 0u);
  EXPECT_TRUE(ctl::input::InjectedInputs().empty());
}

TEST_F(InputTest, ShortInsertAndInjectedFailure) {
  INPUT events[2] = {Key(0x41, 0), Key(0x41, KEYEVENTF_KEYUP)};
  ctl::input::ShortInsertNext(1, ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 1u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 2u);  // only the next call was short

  ctl::Inject::arm({.call = "SendInput", .code = ERROR_ACCESS_DENIED});
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ctl::input::InjectedInputs().size(), 3u);
}

TEST_F(InputTest, MouseEventIsRecordedBesideSendInputWithTheCursor) {
  testsupport::ScopedSimRoot root;
  ASSERT_TRUE(SetCursorPos(40, 50));
  mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, 0);
  ASSERT_TRUE(SetCursorPos(7, 8));
  mouse_event(MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP, 0, 0, 0, 0x11111);
  auto events = ctl::input::MouseEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].flags, MOUSEEVENTF_MOVE);
  EXPECT_EQ(events[0].cursor, (POINT{40, 50}));
  EXPECT_EQ(events[1].flags, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(events[1].extraInfo, 0x11111u);
  EXPECT_EQ(events[1].cursor, (POINT{7, 8}));
  EXPECT_TRUE(ctl::input::InjectedInputs().empty());  // a journal of its own
  ctl::input::ClearJournal();
  EXPECT_TRUE(ctl::input::MouseEvents().empty());
}

// ---- Hooks, raw input, cursor, layout, input desktop, WinEvents ----

namespace {

// A thread that runs `setup` and then pumps messages until WM_QUIT, as a hooking thread does.
class PumpThread {
 public:
  explicit PumpThread(std::function<void()> setup) {
    std::promise<DWORD> ready;
    auto f = ready.get_future();
    thread_ = std::thread([&ready, setup] {
      MSG m;
      PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
      setup();
      ready.set_value(GetCurrentThreadId());
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    tid_ = f.get();
  }
  ~PumpThread() {
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DWORD tid() const { return tid_; }

 private:
  std::thread thread_;
  DWORD tid_ = 0;
};

struct HookLog {
  std::mutex m;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
};
HookLog* gLog = nullptr;
std::atomic<LRESULT> gFirstAnswer{0};
std::vector<KBDLLHOOKSTRUCT> gKeys;
std::vector<std::pair<WPARAM, MSLLHOOKSTRUCT>> gMice;
std::mutex gSeen;

LRESULT CALLBACK FirstKeyHook(int code, WPARAM w, LPARAM l) {
  auto* k = reinterpret_cast<KBDLLHOOKSTRUCT*>(l);
  {
    std::lock_guard<std::mutex> g(gSeen);
    gKeys.push_back(*k);
  }
  gLog->add("first " + std::to_string(w));
  return gFirstAnswer.load() ? gFirstAnswer.load() : CallNextHookEx(nullptr, code, w, l);
}
LRESULT CALLBACK SecondKeyHook(int code, WPARAM w, LPARAM l) {
  gLog->add("second " + std::to_string(w));
  return CallNextHookEx(nullptr, code, w, l);
}
LRESULT CALLBACK MouseHook(int code, WPARAM w, LPARAM l) {
  auto* m = reinterpret_cast<MSLLHOOKSTRUCT*>(l);
  {
    std::lock_guard<std::mutex> g(gSeen);
    gMice.push_back({w, *m});
  }
  return gFirstAnswer.load() ? gFirstAnswer.load() : CallNextHookEx(nullptr, code, w, l);
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::input::ClearJournal();
    ctl::Inject::clear();
    gLog = &log_;
    gFirstAnswer = 0;
    gKeys.clear();
    gMice.clear();
    ctl::display::SeedLaptop();
  }
  void TearDown() override { ctl::input::SetHookTimeout(std::chrono::milliseconds(1000)); }
  testsupport::ScopedSimRoot root_;
  HookLog log_;
};

}  // namespace

TEST_F(HookTest, LowLevelKeyboardHooksRunNewestFirstOnTheirThreadsAndCanSwallow) {
  HHOOK second = nullptr, first = nullptr;
  DWORD hookThread = 0;
  {
    PumpThread a([&] { second = SetWindowsHookExW(WH_KEYBOARD_LL, SecondKeyHook, nullptr, 0); });
    PumpThread b([&] {
      first = SetWindowsHookExW(WH_KEYBOARD_LL, FirstKeyHook, nullptr, 0);
      hookThread = GetCurrentThreadId();
    });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ctl::input::HookCount(WH_KEYBOARD_LL), 2u);

    EXPECT_TRUE(ctl::input::UserKey(0x41, 0x1E, true));
    EXPECT_EQ(log_.get(), (std::vector<std::string>{"first 256", "second 256"}));
    ASSERT_EQ(ctl::input::DeliveredInputs().size(), 1u);

    gFirstAnswer = 1;  // swallowed: the older hook and Windows never see it
    EXPECT_FALSE(ctl::input::UserKey(0x41, 0x1E, false));
    EXPECT_EQ(log_.get().size(), 3u);
    EXPECT_EQ(ctl::input::DeliveredInputs().size(), 1u);
    {
      std::lock_guard<std::mutex> g(gSeen);
      EXPECT_EQ(gKeys.back().flags & LLKHF_UP, LLKHF_UP);
      EXPECT_EQ(gKeys.back().flags & LLKHF_INJECTED, 0u);
    }

    // Injected input takes the same road, with its flag and its extra information.
    gFirstAnswer = 0;
    INPUT in = Key(0x42, 0);
    in.ki.dwExtraInfo = 0x11111;
    ASSERT_EQ(SendInput(1, &in, sizeof(INPUT)), 1u);
    {
      std::lock_guard<std::mutex> g(gSeen);
      EXPECT_EQ(gKeys.back().vkCode, 0x42u);
      EXPECT_EQ(gKeys.back().flags & LLKHF_INJECTED, LLKHF_INJECTED);
      EXPECT_EQ(gKeys.back().dwExtraInfo, 0x11111u);
    }
    EXPECT_TRUE(UnhookWindowsHookEx(first));
    EXPECT_FALSE(UnhookWindowsHookEx(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  }
  EXPECT_TRUE(UnhookWindowsHookEx(second));
  EXPECT_EQ(SetWindowsHookExW(3, FirstKeyHook, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_FILTER);
  ctl::Inject::arm({.call = "SetWindowsHookExW", .code = ERROR_ACCESS_DENIED, .match = ctl::ArgEquals(0, "13")});
  EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD_LL, FirstKeyHook, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(HookTest, AHookThatDoesNotPumpIsSkippedAfterTheTimeOut) {
  ctl::input::SetHookTimeout(std::chrono::milliseconds(20));
  std::thread blocked;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::promise<void> installed;
  blocked = std::thread([&] {
    HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, FirstKeyHook, nullptr, 0);
    installed.set_value();
    WaitForSingleObject(release, INFINITE);  // never pumps
    UnhookWindowsHookEx(h);
  });
  installed.get_future().wait();
  gFirstAnswer = 1;
  EXPECT_TRUE(ctl::input::UserKey(0x41, 0x1E, true));  // passes after the time-out
  SetEvent(release);
  blocked.join();
  CloseHandle(release);
}

TEST_F(HookTest, MouseTakesRawInputThenTheHooksThenMovesTheCursor) {
  std::atomic<int> rawSeen{0};
  static std::atomic<int>* seen = nullptr;
  static RAWINPUT last{};
  seen = &rawSeen;
  WNDPROC proc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_INPUT) {
      UINT size = 0;
      EXPECT_EQ(GetRawInputData(reinterpret_cast<HRAWINPUT>(l), RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)), 0u);
      EXPECT_EQ(size, sizeof(RAWINPUT));
      UINT small = 8;
      EXPECT_EQ(GetRawInputData(reinterpret_cast<HRAWINPUT>(l), RID_INPUT, &last, &small, sizeof(RAWINPUTHEADER)),
                static_cast<UINT>(-1));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(GetRawInputData(reinterpret_cast<HRAWINPUT>(l), RID_INPUT, &last, &size, sizeof(RAWINPUTHEADER)), size);
      ++*seen;
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  };
  HWND target = nullptr;
  {
    PumpThread raw([&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = proc;
      wc.lpszClassName = u"RawTest";
      RegisterClassExW(&wc);
      target = CreateWindowExW(0, u"RawTest", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
      RAWINPUTDEVICE d{0x01, 0x02, RIDEV_INPUTSINK, target};
      EXPECT_TRUE(RegisterRawInputDevices(&d, 1, sizeof d));
    });
    PumpThread hooks([&] { SetWindowsHookExW(WH_MOUSE_LL, MouseHook, nullptr, 0); });
    EXPECT_EQ(ctl::input::RawInputTarget(), target);
    SetCursorPos(100, 100);

    RAWMOUSE move{};
    move.lLastX = 5;
    move.lLastY = -3;
    ctl::input::UserMouse(move);
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p, (POINT{105, 97}));

    gFirstAnswer = 1;  // the hook swallows: raw input still arrives, the cursor stays
    move.usButtonFlags = RI_MOUSE_LEFT_BUTTON_DOWN;
    ctl::input::UserMouse(move);
    GetCursorPos(&p);
    EXPECT_EQ(p, (POINT{105, 97}));
    {
      std::lock_guard<std::mutex> g(gSeen);
      ASSERT_EQ(gMice.size(), 3u);
      EXPECT_EQ(gMice[1].first, WM_MOUSEMOVE);
      EXPECT_EQ(gMice[2].first, WM_LBUTTONDOWN);
    }

    // mouse_event is recorded and injected with its extra information.
    gFirstAnswer = 0;
    mouse_event(MOUSEEVENTF_MOVE, 1, 0, 0, 0x11111);
    ASSERT_EQ(ctl::input::MouseEvents().size(), 1u);
    EXPECT_EQ(ctl::input::MouseEvents()[0].extraInfo, 0x11111u);
    {
      std::lock_guard<std::mutex> g(gSeen);
      EXPECT_EQ(gMice.back().second.dwExtraInfo, 0x11111u);
      EXPECT_EQ(gMice.back().second.flags & LLMHF_INJECTED, LLMHF_INJECTED);
    }
    // An absolute injection over the virtual desk lands on its edge.
    INPUT abs{};
    abs.type = INPUT_MOUSE;
    abs.mi.dx = 65535;
    abs.mi.dy = 0;
    abs.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    SendInput(1, &abs, sizeof abs);
    GetCursorPos(&p);
    EXPECT_EQ(p.x, GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1);

    // Four packets in all reach the raw-input window (the hooks thread is gone before we look).
    for (int i = 0; i < 1000 && rawSeen.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rawSeen.load(), 4);
    EXPECT_EQ(last.header.dwType, RIM_TYPEMOUSE);
    EXPECT_EQ(last.data.mouse.usFlags, MOUSE_MOVE_ABSOLUTE | MOUSE_VIRTUAL_DESKTOP);
    RAWINPUTDEVICE remove{0x01, 0x02, RIDEV_REMOVE, nullptr};
    EXPECT_TRUE(RegisterRawInputDevices(&remove, 1, sizeof remove));
    EXPECT_FALSE(ctl::input::RawInputTarget());
  }
  RAWINPUTDEVICE keyboard{0x01, 0x06, 0, nullptr};
  EXPECT_FALSE(RegisterRawInputDevices(&keyboard, 1, sizeof keyboard));
}

TEST_F(HookTest, CursorVisibilityLayoutAndInputDesktop) {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  ASSERT_TRUE(GetCursorInfo(&ci));
  EXPECT_EQ(ci.flags, CURSOR_SHOWING);
  EXPECT_EQ(ShowCursor(FALSE), -1);
  ASSERT_TRUE(GetCursorInfo(&ci));
  EXPECT_EQ(ci.flags, 0u);
  EXPECT_EQ(ShowCursor(TRUE), 0);
  ci.cbSize = 3;
  EXPECT_FALSE(GetCursorInfo(&ci));

  HKL us = GetKeyboardLayout(0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(us), 0x04090409u);
  struct Case {
    UINT code, type, want;
  };
  const Case cases[] = {
      {VK_LEFT, MAPVK_VK_TO_VSC_EX, 0xE04B}, {VK_LEFT, MAPVK_VK_TO_VSC, 0x4B},
      {VK_PAUSE, MAPVK_VK_TO_VSC_EX, 0xE11D}, {'A', MAPVK_VK_TO_VSC_EX, 0x1E},
      {VK_RCONTROL, MAPVK_VK_TO_VSC_EX, 0xE01D}, {VK_LCONTROL, MAPVK_VK_TO_VSC_EX, 0x1D},
      {0x64, MAPVK_VK_TO_VSC_EX, 0x4B},  // VK_NUMPAD4
      {0x1D, MAPVK_VSC_TO_VK_EX, VK_LCONTROL}, {0xE01D, MAPVK_VSC_TO_VK_EX, VK_RCONTROL},
      {0x1D, MAPVK_VSC_TO_VK, VK_CONTROL}, {0xE04B, MAPVK_VSC_TO_VK_EX, VK_LEFT},
      {0x2A, MAPVK_VSC_TO_VK_EX, VK_LSHIFT}, {0x36, MAPVK_VSC_TO_VK_EX, VK_RSHIFT},
      {0xE05B, MAPVK_VSC_TO_VK_EX, VK_LWIN}, {0x7F, MAPVK_VSC_TO_VK_EX, 0}, {'A', 2, 0}};
  for (const auto& c : cases) EXPECT_EQ(MapVirtualKeyExA(c.code, c.type, us), c.want) << c.code << " " << c.type;

  HDESK d = OpenInputDesktop(0, FALSE, DESKTOP_ENUMERATE);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(CloseDesktop(d));
  EXPECT_FALSE(CloseDesktop(d));
  ctl::input::SwitchDesktop(true);
  SetLastError(0);
  EXPECT_EQ(OpenInputDesktop(0, FALSE, DESKTOP_ENUMERATE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ctl::input::SwitchDesktop(false);
  d = OpenInputDesktop(0, FALSE, DESKTOP_ENUMERATE);
  EXPECT_NE(d, nullptr);
  CloseDesktop(d);
  EXPECT_EQ(ctl::input::OpenDesktops(), 0u);
}

TEST_F(HookTest, WinEventsRunOnTheHookingThreadsQueue) {
  static std::mutex m;
  static std::vector<std::tuple<DWORD, HWND, LONG, DWORD>> events;
  static DWORD callbackThread = 0;
  events.clear();
  WINEVENTPROC proc = [](HWINEVENTHOOK, DWORD event, HWND hwnd, LONG idObject, LONG, DWORD, DWORD) {
    std::lock_guard<std::mutex> g(m);
    events.emplace_back(event, hwnd, idObject, 0);
    callbackThread = GetCurrentThreadId();
  };
  HWINEVENTHOOK desk = nullptr, fg = nullptr;
  DWORD tid = 0;
  HWND seeded = nullptr;
  {
    PumpThread t([&] {
      desk = SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, proc, 0, 0,
                             WINEVENT_OUTOFCONTEXT);
      fg = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, proc, 0, 0,
                           WINEVENT_OUTOFCONTEXT);
    });
    tid = t.tid();
    ASSERT_NE(desk, nullptr);
    ctl::input::SwitchDesktop(true);
    DWORD pid = ctl::PseudoProcesses::start(u"C:\\Windows\\notepad.exe");
    seeded = ctl::SeededWindows::seed(pid, {.className = u"Notepad", .title = u"n"});
    ctl::Windows::stealForeground(seeded);
    ctl::input::RaiseWinEvent(EVENT_SYSTEM_FOREGROUND, seeded, 5, 0, 0);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> g(m);
        if (events.size() >= 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<0>(events[0]), EVENT_SYSTEM_DESKTOPSWITCH);
    EXPECT_EQ(std::get<0>(events[1]), EVENT_SYSTEM_FOREGROUND);
    EXPECT_EQ(std::get<1>(events[1]), seeded);
    EXPECT_EQ(std::get<2>(events[2]), 5);
    EXPECT_EQ(callbackThread, tid);
    EXPECT_TRUE(UnhookWinEvent(desk));
    EXPECT_FALSE(UnhookWinEvent(desk));
    EXPECT_TRUE(UnhookWinEvent(fg));
  }
  ctl::input::SwitchDesktop(false);
  ctl::Inject::arm({.call = "SetWinEventHook", .code = ERROR_INVALID_PARAMETER});
  EXPECT_EQ(SetWinEventHook(3, 3, nullptr, proc, 0, 0, 0), nullptr);
  ctl::Inject::clear();
  EXPECT_EQ(SetWinEventHook(3, 3, nullptr, proc, 0, 0, WINEVENT_INCONTEXT), nullptr);

  // ScreenToClient subtracts the client area's corner.
  ctl::SeededWindows::update(seeded, [](nlohmann::json& e) { e["client"] = {108, 131, 892, 692}; });
  POINT p{200, 150};
  ASSERT_TRUE(ScreenToClient(seeded, &p));
  EXPECT_EQ(p, (POINT{92, 19}));
  EXPECT_FALSE(ScreenToClient(reinterpret_cast<HWND>(0x1234), &p));
}
