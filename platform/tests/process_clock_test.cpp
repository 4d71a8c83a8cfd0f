// Process waits on the manual platform clock (its own executable: manual mode is chosen first).
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/process.h"
#include "w32/ctl/stub.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace w32;


TEST(ProcessClock, HangingChildIsTerminatedAfterTenSecondsOfPlatformTime) {
  ctl::Clock::manual();
  testsupport::ScopedSimRoot root;
  ctl::Stub::install(u"C:\\Tools\\WindowRestore.exe", {{"neverExit", true}});

  std::u16string cmd = u"\"C:\\Tools\\WindowRestore.exe\" \"restore\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(u"C:\\Tools\\WindowRestore.exe", cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                             nullptr, nullptr, &si, &pi));

  DWORD result = 0xDEAD;
  std::thread waiter([&] { result = WaitForSingleObject(pi.hProcess, 10000); });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1));
  ctl::Clock::advance(std::chrono::milliseconds(9999));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ctl::Clock::advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);

  ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 2));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A scripted child ends when the platform clock passes its run time.
  ctl::Processes::useScripted();
  ctl::Processes::exitAfter(std::chrono::seconds(5), 4);
  PROCESS_INFORMATION sc{};
  std::u16string line = u"helper.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &sc));
  EXPECT_EQ(WaitForSingleObject(sc.hProcess, 0), WAIT_TIMEOUT);
  DWORD scripted = 0xDEAD;
  std::thread w2([&] { scripted = WaitForSingleObject(sc.hProcess, INFINITE); });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1));
  ctl::Clock::advance(std::chrono::seconds(5));
  w2.join();
  EXPECT_EQ(scripted, WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(sc.hProcess, &code));
  EXPECT_EQ(code, 4u);
  ctl::Processes::useReal();
  for (HANDLE h : {pi.hProcess, pi.hThread, sc.hProcess, sc.hThread}) CloseHandle(h);
}

}  // namespace
