#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/client_child.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/module.h"
#include "w32/errors.h"
#include "w32/module.h"

extern "C" void __lsan_do_leak_check() __attribute__((weak));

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

// The registry's last reference to a module the host loaded itself is not the module's end: the
// host's own load keeps it, as on Windows the host's LoadLibrary keeps the count above zero.
TEST(Modules, TheRegistrysLastReferenceLeavesAModuleTheHostStillHolds) {
  testsupport::ScopedSimRoot root;
  const auto run = testsupport::RunClient(
      [] {
        void* host = dlopen(TestModule().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!host) _exit(10);
        auto address = reinterpret_cast<const void* (*)()>(dlsym(host, "TestModuleAddress"));
        auto hook = reinterpret_cast<void (*)()>(dlsym(host, "TestModuleEndHook"));
        auto runs = reinterpret_cast<int (*)()>(dlsym(host, "TestModuleEndHookRuns"));
        if (!address || !hook || !runs) _exit(11);
        AtModuleEnd(hook);  // an end hook that lies in the module
        HMODULE h = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address()), &h)) _exit(12);
        if (!FreeLibrary(h)) _exit(13);
        std::fprintf(stderr, "after FreeLibrary: mapped %d, end hook ran %d times\n", Mapped(TestModule()) ? 1 : 0,
                     runs());
        // The hook stays registered for a module the registry no longer knows: end without it.
        _exit(0);
      },
      30);
  ASSERT_TRUE(run.ended && WIFEXITED(run.status)) << run.text;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.text;
  EXPECT_NE(run.text.find("after FreeLibrary: mapped 1, end hook ran 0 times"), std::string::npos) << run.text;
}

fs::path LayerModule() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "libw32testlayermodule.so";
}

void TellEnd(int shutdown) {
  std::fprintf(stderr, "module end: shutdown %d\n", shutdown);
  std::fflush(stderr);
}

void TellAtexit() {
  std::fprintf(stderr, "atexit: shutdown %d\n", RtlDllShutdownInProgress());
  std::fflush(stderr);
}

void TellProgramEnd() { std::fprintf(stderr, "program's end: shutdown %d\n", RtlDllShutdownInProgress()); }

// An unloaded copy's tables, never destroyed, are unreachable once its image is gone: under
// LeakSanitizer the program's own leaks are looked for before the unload, and not again at exit.
void LookForLeaksBeforeAnUnload() {
  if (__lsan_do_leak_check) __lsan_do_leak_check();
}

void* g_layerModule = nullptr;
void UnloadLayerModule() {
  LookForLeaksBeforeAnUnload();
  dlclose(g_layerModule);
  std::fprintf(stderr, "unloaded in the exit code\n");
  std::fflush(stderr);
}

// A module's exit work tells the process's end (its program's exit code has run) from an unload,
// after which the process goes on: for the program itself, and for an object that carries its own
// copy of the layer, ended by the host's dlclose or by the exit. An object the program's exit code
// lets go, from a handler the program registered before the object came (which runs after the
// object's own), stays to the process's end and ends with it; from one registered after the load,
// it is an unload like any other.
TEST(Modules, AModulesEndTellsTheProcesssEndFromAnUnload) {
  enum class Unload { None, Running, AtexitBefore, AtexitAfter };
  struct Case {
    const char* name;
    Unload unload;
    const char* first;  // what the child says first,
    const char* then;   // and after it
  };
  for (const Case& c : {Case{"the exit", Unload::None, "atexit: shutdown 0", "module end: shutdown 1"},
                        Case{"the host's dlclose", Unload::Running, "module end: shutdown 0", "unloaded: mapped 0"},
                        Case{"a dlclose from an atexit registered before the load", Unload::AtexitBefore,
                             "unloaded in the exit code", "module end: shutdown 1"},
                        Case{"a dlclose from an atexit registered after the load", Unload::AtexitAfter,
                             "module end: shutdown 0", "unloaded in the exit code"}}) {
    testsupport::ScopedSimRoot root;
    const auto run = testsupport::RunClient(
        [&] {
          std::atexit(&TellAtexit);
          AtModuleEnd(&TellProgramEnd);
          if (c.unload == Unload::AtexitBefore) std::atexit(&UnloadLayerModule);
          g_layerModule = dlopen(LayerModule().c_str(), RTLD_NOW | RTLD_LOCAL);
          if (!g_layerModule) _exit(10);
          auto watch = reinterpret_cast<void (*)(void (*)(int))>(dlsym(g_layerModule, "TestLayerModuleWatchEnd"));
          if (!watch) _exit(11);
          watch(&TellEnd);
          if (c.unload == Unload::AtexitAfter) std::atexit(&UnloadLayerModule);
          if (c.unload == Unload::Running) {
            LookForLeaksBeforeAnUnload();
            dlclose(g_layerModule);
            std::fprintf(stderr, "unloaded: mapped %d\n", Mapped(LayerModule()) ? 1 : 0);
          }
          std::exit(3);
        },
        30);
    ASSERT_TRUE(run.ended && WIFEXITED(run.status)) << c.name << "\n" << run.text;
    EXPECT_EQ(WEXITSTATUS(run.status), 3) << c.name << "\n" << run.text;
    const auto first = run.text.find(c.first), then = run.text.find(c.then);
    EXPECT_TRUE(first != std::string::npos && then != std::string::npos && first < then) << c.name << "\n" << run.text;
    EXPECT_EQ(run.text.find("module end: shutdown"), run.text.rfind("module end: shutdown")) << c.name << "\n" << run.text;
    // The program's own exit handlers run before any module's end, the process not yet ending.
    EXPECT_NE(run.text.find("atexit: shutdown 0"), std::string::npos) << c.name << "\n" << run.text;
    EXPECT_NE(run.text.find("program's end: shutdown 1"), std::string::npos) << c.name << "\n" << run.text;
  }
}

int ThreadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A thread that a copy of the layer started for itself (its watch of process ends) ends at the
// copy's unload, before its code goes: the process goes on, and the thread would run code unmapped.
TEST(Modules, AnUnloadedCopysOwnThreadsEndWithIt) {
  testsupport::ScopedSimRoot root;
  const auto run = testsupport::RunClient(
      [&] {
        const int before = ThreadCount();
        void* module = dlopen(LayerModule().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) _exit(10);
        auto open = reinterpret_cast<int (*)(DWORD)>(dlsym(module, "TestLayerModuleOpenProcess"));
        if (!open || !open(static_cast<DWORD>(getppid()))) _exit(11);
        std::fprintf(stderr, "threads while loaded: %d more\n", ThreadCount() - before);
        LookForLeaksBeforeAnUnload();
        dlclose(module);
        const bool back = testsupport::Eventually([&] { return ThreadCount() == before; });
        std::fprintf(stderr, "unloaded: mapped %d, threads back %d\n", Mapped(LayerModule()) ? 1 : 0, back ? 1 : 0);
        std::exit(3);
      },
      30);
  ASSERT_TRUE(run.ended && WIFEXITED(run.status)) << run.text;
  EXPECT_EQ(WEXITSTATUS(run.status), 3) << run.text;
  EXPECT_EQ(run.text.find("threads while loaded: 0 more"), std::string::npos) << "no thread to end\n" << run.text;
  EXPECT_NE(run.text.find("unloaded: mapped 0, threads back 1"), std::string::npos) << run.text;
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
