// The main-thread trace before the main thread is known, and with a symbol handler that cannot
// start (a process-wide state, hence its own process).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "paneforge/paneforge.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/inject.h"
#include "w32/errors.h"
#include "w32/sync.h"
#include "w32/thread.h"

namespace {

class MainThreadTrace : public ::testing::Test {
 protected:
  void TearDown() override { w32::ctl::Inject::clear(); }
  testsupport::ScopedSimRoot root_;
};

TEST_F(MainThreadTrace, BeforePFSetMainThreadTheThreadCannotBeOpened) {
  testsupport::LogCapture logs;
  PFLogMainThreadStackTrace();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[] [error] ==== Main Thread Stack Trace ====",
                                                    "[] [error] OpenThread failed: 87"}));
}

TEST_F(MainThreadTrace, WithoutSymbolsOnlyTheHeaderAndTheFailureAreLoggedAndTheThreadResumes) {
  w32::ctl::Inject::arm({"SymInitialize", w32::ERROR_ACCESS_DENIED});
  std::atomic<w32::DWORD> tid{0};
  std::atomic<bool> stop{false};
  std::thread main([&] {
    PFSetMainThread();
    tid = w32::GetCurrentThreadId();
    while (!stop) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  testsupport::LogCapture logs;
  PFLogMainThreadStackTrace();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[] [error] ==== Main Thread Stack Trace ====",
                                                    "[] [error] SymInitialize failed: 5"}));
  w32::HANDLE h = w32::OpenThread(w32::THREAD_SUSPEND_RESUME, w32::FALSE, tid);
  EXPECT_EQ(w32::SuspendThread(h), 0u);
  w32::ResumeThread(h);
  w32::CloseHandle(h);
  // Failed once, the handler is not tried again.
  PFLogMainThreadStackTrace();
  EXPECT_EQ(logs.countSubstring("SymInitialize failed"), 1u);
  stop = true;
  main.join();
}

}  // namespace
