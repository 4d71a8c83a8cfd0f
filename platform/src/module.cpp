#include "w32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "w32/errors.h"
#include "w32/files.h"
#include "w32/sim/inject.h"
#include "w32/sim/module.h"
#include "w32/sim/proc.h"
#include "w32/strings.h"

namespace w32 {

namespace fs = std::filesystem;

namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

constexpr std::uintptr_t kMainModule = 0x00400000;

enum class Kind { File, Modelled };

struct Module {
  Kind kind = Kind::File;
  std::u16string name;         // Windows file name as registered
  std::u16string windowsPath;  // what GetModuleFileName reports
  fs::path native;
  std::map<std::string, void*> exports;
  std::uintptr_t handle = 0;  // HMODULE value while loaded
  int refs = 0;
  bool pinned = false;
  void* dl = nullptr;
  const void* base = nullptr;  // dli_fbase of the loaded object
  DllMainFn dllMain = nullptr;
  bool attached = false;
  // Loaded by the host itself (dlopen) and joined through GetModuleHandleEx: the host's own load
  // keeps it, so the registry's last reference does not end it; it ends when the host lets it go
  // (the object's finalisers) or with the process.
  bool hostLoaded = false;
};

struct Registry {
  std::mutex m;
  std::map<std::u16string, Module> modules;  // by upper-case file name
  std::uintptr_t next = 0x10000000;
  bool atexitSet = false;
  std::vector<std::u16string> requests;  // every name LoadLibrary was asked for, in order
};

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

std::u16string FileName(std::u16string_view p) {
  auto pos = p.find_last_of(u"\\/");
  return std::u16string(pos == std::u16string_view::npos ? p : p.substr(pos + 1));
}

bool HasFolder(std::u16string_view p) { return p.find_first_of(u"\\/") != std::u16string_view::npos; }

std::u16string KeyOf(std::u16string_view name) {
  std::u16string f = FileName(name);
  if (f.find(u'.') == std::u16string::npos) f += u".dll";  // as LoadLibrary adds ".dll"
  return Upcase(f);
}

const void* BaseOf(const void* addr) {
  Dl_info info{};
  if (!dladdr(addr, &info)) return nullptr;
  return info.dli_fbase;
}

// Whether an address lies in the main program rather than in a shared object.
bool InMainProgram(const void* addr) {
  Dl_info info{};
  if (!dladdr(addr, &info) || !info.dli_fname) return false;
  std::error_code ec;
  // Never destroyed: the layer's end asks from the loader's finalisers.
  static const fs::path& self = *new fs::path(fs::read_symlink("/proc/self/exe", ec));
  if (!*info.dli_fname) return true;
  return fs::weakly_canonical(info.dli_fname, ec) == self;
}

Module* ByHandleLocked(HMODULE h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  for (auto& [k, m] : R().modules)
    if (m.refs > 0 && m.handle == v) return &m;
  return nullptr;
}

void CallMain(DllMainFn fn, std::uintptr_t h, DWORD reason, LPVOID reserved, BOOL* result) {
  try {
    BOOL r = fn(reinterpret_cast<HINSTANCE>(h), reason, reserved);
    if (result) *result = r;
  } catch (...) {
    if (result) *result = FALSE;
  }
}

// What AtModuleEnd registered, with the module each function lies in.
struct EndHook {
  void (*fn)() = nullptr;
  const void* base = nullptr;
};

std::mutex& EndHooksMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<EndHook>& EndHooks() {
  static auto* hooks = new std::vector<EndHook>;
  return *hooks;
}

}  // namespace

namespace detail {

void RunModuleEnd(const void* base);
void DeleteAtUnload(pthread_key_t key);
void AtCopyUnload(void (*fn)());

// Runs, last registered first, the hooks that lie in the module at `base` (null: every hook). A
// hook may register others; each runs once.
void RunModuleEnd(const void* base) {
  for (;;) {
    EndHook next;
    {
      std::lock_guard<std::mutex> g(EndHooksMutex());
      auto& hooks = EndHooks();
      auto it = std::find_if(hooks.rbegin(), hooks.rend(), [&](const EndHook& h) { return !base || h.base == base; });
      if (it == hooks.rend()) return;
      next = *it;
      hooks.erase(std::next(it).base());
    }
    try {
      next.fn();
    } catch (...) {
    }
  }
}

}  // namespace detail

namespace {

// This copy's own exit handler, registered as the copy loads: at the process's exit it has run by
// the time the loader's finalisers do; at an unload by dlclose the object's finalisers run before
// its exit handlers, so it has not.
std::atomic<bool> g_exitHandlersRan{false};
std::atomic<bool> g_shutdown{false};
std::atomic<bool> g_finalised{false};
void NoteExitHandlers() {
  if (g_finalised.load()) return;  // the object's own unload, after its end
  g_exitHandlersRan.store(true);
  // The exit handlers the program registered before this object came run after this one, and may
  // still let the object go: it then stays mapped, and ends with the process.
  const void* self = reinterpret_cast<const void*>(&NoteExitHandlers);
  Dl_info info{};
  if (!InMainProgram(self) && dladdr(self, &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
__attribute__((constructor)) void WatchExitHandlers() { std::atexit(&NoteExitHandlers); }

// The loader's finalisers run once every exit handler of the process has (or at the unload of the
// shared object carrying this copy of the layer): the program's copy ends every module, another
// copy the hooks of its own object.
std::mutex& KeysMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<pthread_key_t>& Keys() {
  static auto* keys = new std::vector<pthread_key_t>;
  return *keys;
}
std::vector<void (*)()>& UnloadHooks() {
  static auto* hooks = new std::vector<void (*)()>;
  return *hooks;
}

__attribute__((destructor)) void EndOfThisCopy() {
  g_finalised.store(true);
  if (g_exitHandlersRan.load()) g_shutdown.store(true);
  const void* self = reinterpret_cast<const void*>(&EndOfThisCopy);
  detail::RunModuleEnd(InMainProgram(self) ? nullptr : BaseOf(self));
  if (g_shutdown.load()) return;
  // An unload: the copy's own threads end before its code goes, last started first.
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> g(KeysMutex());
    hooks.swap(UnloadHooks());
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  // Threads that go on must not run this copy's key destructors when they end.
  std::lock_guard<std::mutex> g(KeysMutex());
  for (pthread_key_t k : Keys()) pthread_key_delete(k);
  Keys().clear();
}

void DetachAllAtExit() {
  std::vector<std::pair<DllMainFn, std::uintptr_t>> calls;
  {
    std::lock_guard<std::mutex> g(R().m);
    for (auto& [k, m] : R().modules)
      if (m.attached && m.dllMain) {
        calls.emplace_back(m.dllMain, m.handle);
        m.attached = false;
      }
  }
  // lpReserved is non-null at the process's end, null at an unload.
  LPVOID reserved = RtlDllShutdownInProgress() ? reinterpret_cast<LPVOID>(1) : nullptr;
  for (auto& [fn, h] : calls) CallMain(fn, h, DLL_PROCESS_DETACH, reserved, nullptr);
}

HMODULE LoadImpl(const std::u16string& request) {
  {
    std::lock_guard<std::mutex> g(R().m);
    R().requests.push_back(request);
  }
  if (request.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto code = sim::Injected("LoadLibraryW", request)) {
    SetLastError(*code);
    return nullptr;
  }
  std::u16string key = KeyOf(request);
  std::unique_lock<std::mutex> lk(R().m);
  auto it = R().modules.find(key);
  if (it == R().modules.end() && HasFolder(request)) {
    // A path the registry does not know: the shared object at that path, if there is one.
    fs::path native = NativePath(request);
    std::error_code ec;
    if (fs::is_regular_file(native, ec)) {
      Module m;
      m.name = FileName(request);
      m.windowsPath = request;
      m.native = native;
      it = R().modules.emplace(key, std::move(m)).first;
    }
  }
  if (it == R().modules.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module& m = it->second;
  if (m.refs > 0) {
    ++m.refs;
    return reinterpret_cast<HMODULE>(m.handle);
  }
  if (m.kind == Kind::File) {
    lk.unlock();  // static initialisers of the object may call into the layer
    void* dl = dlopen(m.native.c_str(), RTLD_NOW | RTLD_LOCAL);
    lk.lock();
    it = R().modules.find(key);
    if (it == R().modules.end()) {
      if (dl) dlclose(dl);
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    Module& mm = it->second;
    if (!dl) {
      std::error_code ec;
      SetLastError(fs::exists(mm.native, ec) ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (mm.refs > 0) {  // loaded meanwhile by another thread
      dlclose(dl);
      ++mm.refs;
      return reinterpret_cast<HMODULE>(mm.handle);
    }
    mm.dl = dl;
    link_map* lm = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 && lm) mm.base = BaseOf(lm->l_ld);  // an address inside the object
    mm.dllMain = reinterpret_cast<DllMainFn>(dlsym(dl, "W32DllMainEntry"));
  }
  Module& mm = it->second;
  mm.handle = R().next;
  R().next += 0x10000;
  mm.refs = 1;
  DllMainFn fn = mm.dllMain;
  std::uintptr_t h = mm.handle;
  if (fn && !R().atexitSet) {
    R().atexitSet = true;
    AtModuleEnd(DetachAllAtExit);
  }
  lk.unlock();
  if (fn) {
    BOOL ok = TRUE;
    CallMain(fn, h, DLL_PROCESS_ATTACH, nullptr, &ok);
    lk.lock();
    it = R().modules.find(key);
    if (!ok) {
      if (it != R().modules.end()) {
        it->second.refs = 0;
        if (it->second.dl) dlclose(it->second.dl);
        it->second.dl = nullptr;
      }
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
    if (it != R().modules.end()) it->second.attached = true;
  }
  return reinterpret_cast<HMODULE>(h);
}

std::optional<std::u16string> PathOf(HMODULE h) {
  if (!h || reinterpret_cast<std::uintptr_t>(h) == kMainModule)
    return sim::Widen(sim::SelfRecord().value("image", std::string()));
  std::lock_guard<std::mutex> g(R().m);
  Module* m = ByHandleLocked(h);
  if (!m) return std::nullopt;
  if (!m->windowsPath.empty()) return m->windowsPath;
  if (m->kind == Kind::Modelled) return u"C:\\Windows\\System32\\" + m->name;
  return sim::WindowsPathOf(m->native.string());
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadImpl(lpLibFileName ? lpLibFileName : u""); }
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  static const std::u16string& kSystem = *new std::u16string(u"C:\\Windows\\System32");
  auto n = static_cast<UINT>(kSystem.size());
  if (!lpBuffer || uSize <= n) return n + 1;
  std::copy(kSystem.begin(), kSystem.end(), lpBuffer);
  lpBuffer[n] = 0;
  return n;
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  std::u16string request = lpLibFileName ? lpLibFileName : u"";
  if (hFile || request.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
    // Only what lies in the system folder: a path elsewhere, or a module registered elsewhere, is
    // not found.
    static const std::u16string& kSystemPrefix = *new std::u16string(u"C:\\WINDOWS\\SYSTEM32\\");
    std::u16string registered;
    {
      std::lock_guard<std::mutex> g(R().m);
      auto it = R().modules.find(KeyOf(request));
      if (it != R().modules.end())
        registered = it->second.windowsPath.empty() && it->second.kind == Kind::Modelled
                         ? u"C:\\Windows\\System32\\" + it->second.name
                         : it->second.windowsPath;
    }
    bool inSystem = Upcase(registered).rfind(kSystemPrefix, 0) == 0 &&
                    (!HasFolder(request) || Upcase(request) == Upcase(registered));
    if (!inSystem) {
      std::lock_guard<std::mutex> g(R().m);
      R().requests.push_back(request);
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  return LoadImpl(request);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return LoadImpl(lpLibFileName ? sim::Widen(lpLibFileName) : u""); }

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return reinterpret_cast<HMODULE>(kMainModule);
  std::u16string key = KeyOf(lpModuleName);
  std::lock_guard<std::mutex> g(R().m);
  auto it = R().modules.find(key);
  if (it == R().modules.end() || it->second.refs == 0) {
    // The program itself answers to its own image name.
    std::u16string self = FileName(sim::Widen(sim::SelfRecord().value("image", std::string())));
    if (!self.empty() && Upcase(self) == key) return reinterpret_cast<HMODULE>(kMainModule);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(it->second.handle);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return GetModuleHandleW(nullptr);
  std::u16string w = sim::Widen(lpModuleName);
  return GetModuleHandleW(w.c_str());
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    const void* base = BaseOf(lpModuleName);
    if (!base) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (InMainProgram(lpModuleName)) {
      *phModule = reinterpret_cast<HMODULE>(kMainModule);
      return TRUE;
    }
    std::lock_guard<std::mutex> g(R().m);
    Module* found = nullptr;
    for (auto& [k, m] : R().modules)
      if (m.refs > 0 && m.base == base) found = &m;
    if (!found) {
      // An object loaded without LoadLibrary (dlopen by the host): it joins the registry under its
      // file name. A counted reference is a reference of the loader's, so the host's own dlclose
      // leaves the object mapped; without one the registry cannot let it go and pins it.
      Dl_info info{};
      dladdr(lpModuleName, &info);
      fs::path native = info.dli_fname ? fs::path(info.dli_fname) : fs::path();
      std::u16string name = sim::Widen(native.filename().string());
      Module m;
      m.name = name;
      m.native = native;
      m.base = base;
      m.handle = R().next;
      R().next += 0x10000;
      m.refs = 1;
      m.hostLoaded = true;
      if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) m.dl = dlopen(native.c_str(), RTLD_NOW | RTLD_NOLOAD);
      m.pinned = m.dl == nullptr;
      found = &(R().modules[Upcase(name)] = m);
    } else if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
      ++found->refs;
    }
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) found->pinned = true;
    *phModule = reinterpret_cast<HMODULE>(found->handle);
    return TRUE;
  }
  HMODULE h = GetModuleHandleW(lpModuleName);
  if (!h) return FALSE;
  if (lpModuleName && !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    std::lock_guard<std::mutex> g(R().m);
    if (Module* m = ByHandleLocked(h)) {
      ++m->refs;
      if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) m->pinned = true;
    }
  }
  *phModule = h;
  return TRUE;
}

BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !lpModuleName)
    return GetModuleHandleExW(dwFlags, reinterpret_cast<LPCWSTR>(lpModuleName), phModule);
  std::u16string w = sim::Widen(lpModuleName);
  return GetModuleHandleExW(dwFlags, w.c_str(), phModule);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);  // no ordinals here
    return nullptr;
  }
  if (auto code = sim::Injected("GetProcAddress", hModule, lpProcName)) {
    SetLastError(*code);
    return nullptr;
  }
  void* sym = nullptr;
  if (!hModule || reinterpret_cast<std::uintptr_t>(hModule) == kMainModule) {
    sym = dlsym(RTLD_DEFAULT, lpProcName);
  } else {
    std::lock_guard<std::mutex> g(R().m);
    Module* m = ByHandleLocked(hModule);
    if (!m) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (m->kind == Kind::Modelled) {
      auto e = m->exports.find(lpProcName);
      sym = e == m->exports.end() ? nullptr : e->second;
    } else if (m->dl) {
      sym = dlsym(m->dl, lpProcName);
    } else {
      // Joined through GetModuleHandleEx(FROM_ADDRESS) and pinned: loaded by the host.
      void* h = dlopen(m->native.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (h) {
        sym = dlsym(h, lpProcName);
        dlclose(h);
      }
    }
  }
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

namespace {

// Drops one reference; the last detaches the module and hands back the loader's handle to close.
BOOL Release(HMODULE hLibModule, void** close) {
  *close = nullptr;
  if (reinterpret_cast<std::uintptr_t>(hLibModule) == kMainModule) return TRUE;
  DllMainFn fn = nullptr;
  std::uintptr_t h = 0;
  {
    std::lock_guard<std::mutex> g(R().m);
    Module* m = ByHandleLocked(hLibModule);
    if (!m) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (m->pinned) return TRUE;
    if (--m->refs > 0) return TRUE;
    if (m->hostLoaded) {
      // The registry's hold goes; the module itself ends with the host's.
      *close = m->dl;
      m->dl = nullptr;
      return TRUE;
    }
    if (m->attached) fn = m->dllMain;
    m->attached = false;
    *close = m->dl;
    m->dl = nullptr;
    h = m->handle;
  }
  if (fn) CallMain(fn, h, DLL_PROCESS_DETACH, nullptr, nullptr);
  // The module's own exit table after its entry, as the C runtime's DLL entry runs them.
  if (*close) {
    link_map* lm = nullptr;
    if (dlinfo(*close, RTLD_DI_LINKMAP, &lm) == 0 && lm) detail::RunModuleEnd(BaseOf(lm->l_ld));
  }
  return TRUE;
}

// The loader's handles to close once the thread that let them go has ended: the thread's own
// frames may lie in the object. The key's destructor is the loader's dlclose itself, so nothing of
// the object runs after it.
pthread_key_t CloseAtThreadEndKey() {
  static pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(&dlclose)));
    return k;
  }();
  return key;
}

}  // namespace

namespace detail {

void DeleteAtUnload(pthread_key_t key) {
  std::lock_guard<std::mutex> g(KeysMutex());
  Keys().push_back(key);
}

void AtCopyUnload(void (*fn)()) {
  std::lock_guard<std::mutex> g(KeysMutex());
  UnloadHooks().push_back(fn);
}

}  // namespace detail

BOOLEAN RtlDllShutdownInProgress() { return g_shutdown.load() ? 1 : 0; }

void AtModuleEnd(void (*fn)()) {
  if (!fn) return;
  const void* base = BaseOf(reinterpret_cast<const void*>(fn));
  std::lock_guard<std::mutex> g(EndHooksMutex());
  EndHooks().push_back({fn, base});
}

BOOL FreeLibrary(HMODULE hLibModule) {
  void* close = nullptr;
  BOOL ok = Release(hLibModule, &close);
  if (close) dlclose(close);
  return ok;
}

void FreeLibraryAndExitThread(HMODULE hLibModule, DWORD) {
  void* close = nullptr;
  Release(hLibModule, &close);
  if (!close) return;
  const pthread_key_t key = CloseAtThreadEndKey();
  if (pthread_getspecific(key) == nullptr && pthread_setspecific(key, close) == 0) return;
  dlclose(close);  // a second call on one thread: Windows would not have come back from the first
}

namespace {

template <class Ch>
DWORD CopyTruncated(const std::basic_string<Ch>& s, Ch* out, DWORD n) {
  if (!out || n == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() >= n) {
    std::copy(s.begin(), s.begin() + (n - 1), out);
    out[n - 1] = Ch(0);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
  }
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = Ch(0);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  auto p = PathOf(hModule);
  if (!p) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyTruncated(*p, lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  auto p = PathOf(hModule);
  if (!p) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyTruncated(sim::Narrow(*p), lpFilename, nSize);
}

namespace sim {

void RegisterModuleFile(const std::u16string& windowsName, const fs::path& nativeSo, const std::u16string& windowsPath) {
  std::lock_guard<std::mutex> g(R().m);
  Module& m = R().modules[KeyOf(windowsName)];
  m.kind = Kind::File;
  m.name = FileName(windowsName);
  m.native = nativeSo;
  m.windowsPath = windowsPath;
}

void RegisterModelledModule(const std::u16string& windowsName, std::map<std::string, void*> exports,
                            const std::u16string& windowsPath) {
  std::lock_guard<std::mutex> g(R().m);
  Module& m = R().modules[KeyOf(windowsName)];
  m.kind = Kind::Modelled;
  m.name = FileName(windowsName);
  m.exports = std::move(exports);
  m.windowsPath = windowsPath;
}

void UnregisterModule(const std::u16string& windowsName) {
  std::lock_guard<std::mutex> g(R().m);
  auto it = R().modules.find(KeyOf(windowsName));
  if (it != R().modules.end() && it->second.refs == 0) R().modules.erase(it);
}

void RemoveModuleExport(const std::u16string& windowsName, const std::string& exportName) {
  std::lock_guard<std::mutex> g(R().m);
  auto it = R().modules.find(KeyOf(windowsName));
  if (it != R().modules.end()) it->second.exports.erase(exportName);
}

int ModuleLoadCount(const std::u16string& windowsName) {
  std::lock_guard<std::mutex> g(R().m);
  auto it = R().modules.find(KeyOf(windowsName));
  return it == R().modules.end() ? 0 : it->second.refs;
}

std::vector<std::u16string> ModuleLoadRequests() {
  std::lock_guard<std::mutex> g(R().m);
  return R().requests;
}

void ClearModuleLoadRequests() {
  std::lock_guard<std::mutex> g(R().m);
  R().requests.clear();
}

}  // namespace sim

}  // namespace w32
