// SendMessageTimeout on the manual platform clock (its own executable: manual mode is chosen first).
#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/window.h"

namespace {

using namespace w32;


LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) return 7;
  return DefWindowProcW(h, m, w, l);
}

TEST(SendMessageTimeout, TimesOutOnThePlatformClockAndSeesAHungThread) {
  ctl::Clock::manual();
  testsupport::ScopedSimRoot root;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = u"Hangs";
  ASSERT_NE(RegisterClassExW(&wc), 0);

  std::atomic<HWND> hwnd{nullptr};
  std::latch release(1);
  std::atomic<bool> pump{false};
  std::thread owner([&] {
    hwnd = CreateWindowExW(0, u"Hangs", u"hangs", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, nullptr, nullptr);
    release.wait();  // does not pump: looks hung to senders
    pump = true;
    MSG m;
    while (IsWindow(hwnd) && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  });
  while (!hwnd) std::this_thread::yield();

  LRESULT r = 1;
  DWORD err = 0;
  std::thread sender([&] {
    DWORD_PTR result = 0;
    r = SendMessageTimeoutW(hwnd, WM_APP, 0, 0, SMTO_NORMAL, 1000, &result);
    err = GetLastError();
  });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1));
  ctl::Clock::advance(std::chrono::milliseconds(1000));
  sender.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(err, ERROR_TIMEOUT);

  // After 5 s without pumping the thread is hung: SMTO_ABORTIFHUNG fails at once.
  ctl::Clock::advance(std::chrono::seconds(5));
  DWORD_PTR result = 0;
  EXPECT_EQ(SendMessageTimeoutW(hwnd, WM_APP, 0, 0, SMTO_ABORTIFHUNG, 60000, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

  // Once it pumps, the message is answered.
  release.count_down();
  EXPECT_NE(SendMessageTimeoutW(hwnd, WM_APP, 0, 0, SMTO_NORMAL, 60000, &result), 0);
  EXPECT_EQ(result, 7u);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  owner.join();
  EXPECT_TRUE(UnregisterClassW(u"Hangs", nullptr));
}

TEST(SetFocus, WaitsWhileASeededWindowIsHung) {
  ctl::Clock::manual(steady_clock::now().time_since_epoch());  // time never runs back between the tests
  testsupport::ScopedSimRoot root;
  DWORD pid = ctl::PseudoProcesses::start(u"C:\\Apps\\stuck.exe");
  ctl::SeededWindow w;
  w.className = u"Stuck";
  w.hung = true;
  HWND h = ctl::SeededWindows::seed(pid, w);
  std::atomic<bool> returned{false};
  std::size_t before = ctl::Clock::waiters().size();
  std::thread focus([&] {
    SetFocus(h);
    returned = true;
  });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(before + 1));
  ctl::Clock::advance(std::chrono::seconds(3));
  EXPECT_FALSE(returned);
  ctl::SeededWindows::setHung(h, false);
  ctl::Clock::advance(std::chrono::milliseconds(50));
  focus.join();
  EXPECT_TRUE(returned);
  ctl::PseudoProcesses::end(pid);
}

}  // namespace
