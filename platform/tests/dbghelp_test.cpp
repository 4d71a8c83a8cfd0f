#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/crash.h"
#include "w32/ctl/inject.h"
#include "w32/dbghelp.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/thread.h"

using namespace w32;

namespace {

class DbgHelpTest : public ::testing::Test {
 protected:
  void SetUp() override { ctl::Crash::reset(); }
  void TearDown() override {
    ctl::Crash::reset();
    ctl::Inject::clear();
  }
  testsupport::ScopedSimRoot root;
};

std::vector<DWORD64> Walk(HANDLE thread, CONTEXT& context) {
  STACKFRAME64 frame{};
  frame.AddrPC = {context.Rip, 0, AddrModeFlat};
  std::vector<DWORD64> out;
  while (StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), thread, &frame, &context, nullptr,
                     SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
    out.push_back(frame.AddrPC.Offset);
    if (frame.AddrReturn.Offset == 0) break;
  }
  return out;
}

LONG gSeenCode = 0;
DWORD64 gSeenRip = 0;
LONG Filter(EXCEPTION_POINTERS* p) {
  gSeenCode = static_cast<LONG>(p->ExceptionRecord->ExceptionCode);
  gSeenRip = p->ContextRecord->Rip;
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

TEST_F(DbgHelpTest, AScriptedStackWalksInOrderAndResolvesModulesSymbolsAndLines) {
  ctl::Crash::scriptStack(GetCurrentThreadId(), {{0x1000},
                                                 {0x7ff600001234, "engine.dll", 0x7ff600000000},
                                                 {0x7ff600002000, "engine.dll", 0x7ff600000000, "Boom", 0x10, "boom.cpp", 42}});
  CONTEXT context{};
  ASSERT_TRUE(GetThreadContext(GetCurrentThread(), &context));
  EXPECT_EQ(context.Rip, 0x1000u);
  EXPECT_EQ(Walk(GetCurrentThread(), context), (std::vector<DWORD64>{0x1000, 0x7ff600001234, 0x7ff600002000}));

  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 64];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  *symbol = SYMBOL_INFO{};
  symbol->MaxNameLen = 64;
  DWORD64 displacement = 0;
  // Before SymInitialize nothing resolves.
  EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), 0x7ff600002000, &displacement, symbol));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), 0x7ff600002000, &displacement, symbol));
  EXPECT_STREQ(symbol->Name, "Boom");
  EXPECT_EQ(displacement, 0x10u);
  EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), 0x7ff600001234, &displacement, symbol));
  IMAGEHLP_LINE64 line{};
  DWORD lineDisplacement = 0;
  ASSERT_TRUE(SymGetLineFromAddr64(GetCurrentProcess(), 0x7ff600002000, &lineDisplacement, &line));
  EXPECT_STREQ(line.FileName, "boom.cpp");
  EXPECT_EQ(line.LineNumber, 42u);
  IMAGEHLP_MODULE64 module{};
  ASSERT_TRUE(SymGetModuleInfo64(GetCurrentProcess(), 0x7ff600001234, &module));
  EXPECT_STREQ(module.ModuleName, "engine");
  EXPECT_EQ(SymGetModuleBase64(GetCurrentProcess(), 0x7ff600001234), 0x7ff600000000u);
  EXPECT_FALSE(SymGetModuleInfo64(GetCurrentProcess(), 0x1000, &module));
  EXPECT_EQ(SymGetModuleBase64(GetCurrentProcess(), 0x1000), 0u);
}

TEST_F(DbgHelpTest, WithoutAScriptTheCallingThreadWalksItsRealStack) {
  CONTEXT context{};
  ASSERT_TRUE(GetThreadContext(GetCurrentThread(), &context));
  auto frames = Walk(GetCurrentThread(), context);
  ASSERT_GT(frames.size(), 2u);
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  IMAGEHLP_MODULE64 module{};
  EXPECT_TRUE(SymGetModuleInfo64(GetCurrentProcess(), frames.front(), &module));
}

TEST_F(DbgHelpTest, ThreadContextsNeedAccessAndWalksAndSymbolsCanFail) {
  HANDLE h = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
  CONTEXT context{};
  EXPECT_FALSE(GetThreadContext(h, &context));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  ctl::Inject::arm({"SymInitialize", ERROR_OUTOFMEMORY});
  EXPECT_FALSE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
  EXPECT_EQ(ctl::Crash::symInitializeCalls(), 1u);
  ctl::Crash::scriptStack(GetCurrentThreadId(), {{0x1000}});
  ctl::Inject::arm({"StackWalk64", ERROR_INVALID_PARAMETER});
  ASSERT_TRUE(GetThreadContext(GetCurrentThread(), &context));
  EXPECT_TRUE(Walk(GetCurrentThread(), context).empty());
  STACKFRAME64 frame{};
  EXPECT_FALSE(StackWalk64(0x14c, GetCurrentProcess(), GetCurrentThread(), &frame, &context, nullptr, nullptr,
                           nullptr, nullptr));
}

TEST_F(DbgHelpTest, TheFilterIsCalledWithSyntheticPointersAndTheDumpRecordsTheCall) {
  EXPECT_EQ(ctl::Crash::raise(0xC0000005, 0xdead), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(SetUnhandledExceptionFilter(&Filter), nullptr);
  EXPECT_EQ(ctl::Crash::raise(0xC0000005, 0xdead), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(static_cast<DWORD>(gSeenCode), 0xC0000005u);
  EXPECT_EQ(gSeenRip, 0xdeadu);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &Filter);

  HANDLE file = CreateFileW(u"C:\\crash.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005;
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), &pointers, FALSE};
  EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, &info,
                                nullptr, nullptr));
  ctl::Inject::arm({"MiniDumpWriteDump", ERROR_DISK_FULL});
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, &info,
                                 nullptr, nullptr));
  CloseHandle(file);
  std::ifstream in(NativePath(u"C:\\crash.dmp"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"type\":2"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"exceptionCode\":3221225477"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"threadId\":" + std::to_string(GetCurrentThreadId())), std::string::npos);
}
