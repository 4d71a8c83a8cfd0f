#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/module.h"
#include "w32/errors.h"
#include "w32/module.h"

namespace {

namespace fs = std::filesystem;
using namespace w32;

fs::path TestModule() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "libw32testmodule.so";
}

int Answer() { return 42; }

TEST(Modules, LoadCallsDllMainAndFindsExports) {
  testsupport::ScopedSimRoot root;
  ctl::Modules::addFile(u"VirelithTest.dll", TestModule(), u"C:\\Program Files\\Virelith\\VirelithTest.dll");
  EXPECT_EQ(GetModuleHandleW(u"VirelithTest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  HMODULE h = LoadLibraryW(u"virelithtest.dll");
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(LoadLibraryA("VirelithTest"), h);  // ".dll" is added
  EXPECT_EQ(ctl::Modules::loadCount(u"VirelithTest.dll"), 2);
  EXPECT_EQ(GetModuleHandleW(u"VIRELITHTEST.DLL"), h);

  auto attached = reinterpret_cast<int (*)()>(GetProcAddress(h, "TestModuleAttachCount"));
  auto detached = reinterpret_cast<int (*)()>(GetProcAddress(h, "TestModuleDetachCount"));
  ASSERT_NE(attached, nullptr);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(attached(), 1);
  EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // FROM_ADDRESS finds the module an address lies in.
  auto address = reinterpret_cast<const void* (*)()>(GetProcAddress(h, "TestModuleAddress"));
  HMODULE from = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(address()), &from));
  EXPECT_EQ(from, h);
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&Answer), &self));
  EXPECT_EQ(self, GetModuleHandleW(nullptr));

  // The file name, with the truncation rule.
  char16_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(h, path, MAX_PATH);
  EXPECT_EQ(std::u16string(path, n), u"C:\\Program Files\\Virelith\\VirelithTest.dll");
  char small[8];
  EXPECT_EQ(GetModuleFileNameA(h, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "C:\\Prog");

  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(detached(), 0);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetModuleHandleW(u"VirelithTest.dll"), nullptr);
  EXPECT_FALSE(FreeLibrary(h));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  EXPECT_EQ(LoadLibraryW(u"Missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// Whether the object is mapped now (without keeping it so).
bool Mapped(const fs::path& so) {
  void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// A thread whose code may lie in a module lets go of its last reference as it ends: the module is
// detached at once and unloaded only once the thread has ended.
TEST(Modules, FreeLibraryAndExitThreadUnloadsOnceTheThreadHasEnded) {
  testsupport::ScopedSimRoot root;
  ctl::Modules::addFile(u"VirelithTest.dll", TestModule());
  HMODULE h = LoadLibraryW(u"VirelithTest.dll");
  ASSERT_NE(h, nullptr) << GetLastError();
  auto address = reinterpret_cast<const void* (*)()>(GetProcAddress(h, "TestModuleAddress"));
  auto detached = reinterpret_cast<int (*)()>(GetProcAddress(h, "TestModuleDetachCount"));
  ASSERT_NE(address, nullptr);
  ASSERT_NE(detached, nullptr);
  HMODULE held = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address()), &held));
  EXPECT_EQ(held, h);
  EXPECT_EQ(ctl::Modules::loadCount(u"VirelithTest.dll"), 2);
  // The loader lets go; the thread's reference keeps the module.
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(detached(), 0);
  EXPECT_EQ(GetModuleHandleW(u"VirelithTest.dll"), h);

  std::atomic<bool> called{false}, end{false};
  std::thread last([&] {
    FreeLibraryAndExitThread(held, 0);
    called = true;
    while (!end) std::this_thread::yield();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return called.load(); }));
  EXPECT_EQ(ctl::Modules::loadCount(u"VirelithTest.dll"), 0);
  EXPECT_EQ(GetModuleHandleW(u"VirelithTest.dll"), nullptr);
  EXPECT_EQ(detached(), 1);
  EXPECT_TRUE(Mapped(TestModule()));
  end = true;
  last.join();
  EXPECT_FALSE(Mapped(TestModule()));
}

// A module the host loaded itself joins the registry on a look-up by address: a counted reference
// outlasts the host's own dlclose, and FreeLibrary lets the module go.
TEST(Modules, ACountedLookUpOfAModuleTheHostLoadedKeepsItLoaded) {
  testsupport::ScopedSimRoot root;
  void* host = dlopen(TestModule().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(host, nullptr) << dlerror();
  auto address = reinterpret_cast<const void* (*)()>(dlsym(host, "TestModuleAddress"));
  ASSERT_NE(address, nullptr);
  HMODULE h = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address()), &h));
  ASSERT_NE(h, nullptr);
  dlclose(host);
  EXPECT_TRUE(Mapped(TestModule()));
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_FALSE(Mapped(TestModule()));
}

int Modelled() { return 7; }

TEST(Modules, ModelledLibraryCanLoseAnExport) {
  ctl::Modules::addModelled(u"onnxruntime_providers_dml.dll",
                            {{"OrtSessionOptionsAppendExecutionProvider_DML", reinterpret_cast<void*>(&Modelled)}});
  HMODULE h = LoadLibraryW(u"onnxruntime_providers_dml.dll");
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "OrtSessionOptionsAppendExecutionProvider_DML"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 7);
  ctl::Modules::removeExport(u"onnxruntime_providers_dml.dll", "OrtSessionOptionsAppendExecutionProvider_DML");
  EXPECT_EQ(GetProcAddress(h, "OrtSessionOptionsAppendExecutionProvider_DML"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  char16_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(h, path, MAX_PATH);
  EXPECT_EQ(std::u16string(path, n), u"C:\\Windows\\System32\\onnxruntime_providers_dml.dll");
  EXPECT_TRUE(FreeLibrary(h));
  ctl::Modules::remove(u"onnxruntime_providers_dml.dll");
  EXPECT_EQ(LoadLibraryW(u"onnxruntime_providers_dml.dll"), nullptr);
}

}  // namespace
