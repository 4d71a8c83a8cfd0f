#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/thread.h"
#include "w32/window.h"

namespace {

using namespace w32;

struct Seen {
  UINT msg;
  WPARAM w;
  LPARAM l;
};
thread_local std::vector<Seen>* tSeen = nullptr;

LRESULT RecordingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (tSeen) tSeen->push_back({msg, w, l});
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg == WM_APP + 1) return static_cast<LRESULT>(w * 2);
  return DefWindowProcW(h, msg, w, l);
}

ATOM Register(const char16_t* name) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = name;
  wc.cbWndExtra = 16;
  return RegisterClassExW(&wc);
}

class WindowTest : public ::testing::Test {
 protected:
  testsupport::ScopedSimRoot root_;
};

TEST_F(WindowTest, PostThreadMessageNeedsTheThreadsQueue) {
  std::atomic<DWORD> tid{0};
  std::atomic<bool> makeQueue{false};
  std::atomic<bool> haveQueue{false};
  MSG got{};
  std::thread t([&] {
    tid = GetCurrentThreadId();
    while (!makeQueue) std::this_thread::yield();
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the first windowing call makes the queue
    haveQueue = true;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) got = m;
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_FALSE(PostThreadMessageW(tid, WM_APP, 1, 2));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(ctl::Windows::hasQueue(tid));
  makeQueue = true;
  while (!haveQueue) std::this_thread::yield();
  EXPECT_TRUE(PostThreadMessageW(tid, WM_APP, 1, 2));
  // A posted WM_QUIT ends the loop as PostQuitMessage would.
  EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
  t.join();
  EXPECT_EQ(got.message, WM_APP);
  EXPECT_EQ(got.wParam, 1u);
  EXPECT_EQ(got.lParam, 2);
}

TEST_F(WindowTest, MessageOnlyWindowLifeCycleAndQueue) {
  std::vector<Seen> seen;
  tSeen = &seen;
  ASSERT_NE(Register(u"PowerBroadcastListener"), 0);
  EXPECT_EQ(Register(u"powerbroadcastlistener"), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // Class names ignore case beyond ASCII, as the strings' Upcase does.
  ASSERT_NE(Register(u"Fen\u00eatre"), 0);
  EXPECT_EQ(Register(u"FEN\u00caTRE"), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  int cookie = 42;
  HWND h = CreateWindowExW(0, u"PowerBroadcastListener", u"listener", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           &cookie);
  ASSERT_NE(h, nullptr);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].msg, WM_NCCREATE);
  EXPECT_EQ(seen[1].msg, WM_CREATE);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&cookie));
  EXPECT_EQ(SetWindowLongPtrW(h, 8, 77), 0);
  EXPECT_EQ(GetWindowLongPtrW(h, 8), 77);
  EXPECT_EQ(GetWindowLongPtrW(h, 64), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(FindWindowW(u"PowerBroadcastListener", nullptr), nullptr);  // message-only windows stay private

  EXPECT_FALSE(UnregisterClassW(u"PowerBroadcastListener", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

  // Posted messages come in order and go to the window procedure through DispatchMessage.
  ASSERT_TRUE(PostMessageW(h, WM_APP, 1, 0));
  ASSERT_TRUE(PostMessageW(h, WM_APP + 2, 2, 0));
  PostQuitMessage(5);
  MSG m{};
  seen.clear();
  std::vector<UINT> order;
  BOOL r;
  while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) {
    order.push_back(m.message);
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  EXPECT_EQ(r, FALSE);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_EQ(order, (std::vector<UINT>{WM_APP, WM_APP + 2}));
  ASSERT_EQ(seen.size(), 2u);

  // A message sent from another thread runs on the window's thread while it pumps.
  LRESULT answer = 0;
  DWORD senderTid = 0, procTid = 0;
  std::thread sender([&] {
    senderTid = GetCurrentThreadId();
    answer = SendMessageW(h, WM_APP + 1, 21, 0);
    PostMessageW(h, WM_CLOSE, 0, 0);
  });
  seen.clear();
  while (IsWindow(h) && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  sender.join();
  procTid = GetCurrentThreadId();
  EXPECT_NE(senderTid, procTid);
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(IsWindow(h));
  bool destroyed = false, ncdestroyed = false;
  for (auto& s : seen) {
    destroyed |= s.msg == WM_DESTROY;
    ncdestroyed |= s.msg == WM_NCDESTROY && destroyed;
  }
  EXPECT_TRUE(ncdestroyed);
  EXPECT_FALSE(PostMessageW(h, WM_APP, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(UnregisterClassW(u"PowerBroadcastListener", nullptr));
  EXPECT_EQ(CreateWindowExW(0, u"PowerBroadcastListener", u"x", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  tSeen = nullptr;
}

TEST_F(WindowTest, DpiAwarenessIsRecorded) {
  EXPECT_FALSE(SetProcessDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(std::intptr_t{-9})));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  EXPECT_FALSE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_UNAWARE), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  EXPECT_EQ(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_UNAWARE);
  EXPECT_EQ(ctl::Windows::processDpiAwareness(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  auto calls = ctl::Windows::calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[calls.size() - 4].call, "SetProcessDpiAwarenessContext");
  EXPECT_EQ(calls.back().call, "SetThreadDpiAwarenessContext");
}

// Another process's top-level window is found through the shared table, and the foreground rules
// hold across processes.
TEST_F(WindowTest, WindowOfAnotherProcessIsFoundAndOwnsTheForeground) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Register(u"VirelithStillCard");
    HWND w = CreateWindowExW(WS_EX_TOPMOST, u"VirelithStillCard", u"Still Card", WS_POPUP | WS_VISIBLE, 0, 0, 1920,
                             1080, nullptr, nullptr, nullptr, nullptr);
    char ok = (w && SetForegroundWindow(w)) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  HWND found = FindWindowW(u"virelithstillcard", u"STILL CARD");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(FindWindowW(nullptr, u"Still Card"), found);
  EXPECT_EQ(FindWindowW(u"VirelithStillCard", u"Other"), nullptr);
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(found, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(child));
  EXPECT_TRUE(IsWindow(found));
  EXPECT_EQ(GetWindowLongPtrW(found, GWL_EXSTYLE) & WS_EX_TOPMOST, static_cast<LONG_PTR>(WS_EX_TOPMOST));
  EXPECT_EQ(GetForegroundWindow(), found);
  EXPECT_FALSE(DestroyWindow(found));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The child owns the foreground: we may not take it, nor hand it on.
  Register(u"Mine");
  HWND mine = CreateWindowExW(0, u"Mine", u"mine", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                              nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(SetForegroundWindow(mine));
  EXPECT_FALSE(AllowSetForegroundWindow(GetCurrentProcessId()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ctl::Windows::liftForegroundLock(true);
  EXPECT_TRUE(SetForegroundWindow(mine));
  ctl::Windows::liftForegroundLock(false);
  EXPECT_EQ(GetForegroundWindow(), mine);
  EXPECT_TRUE(AllowSetForegroundWindow(ASFW_ANY));

  char c = 'x';
  (void)!::write(done[1], &c, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The windows of an ended process are gone.
  EXPECT_EQ(FindWindowW(u"VirelithStillCard", nullptr), nullptr);
  EXPECT_FALSE(IsWindow(found));
  EXPECT_TRUE(DestroyWindow(mine));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
