#include "w32/com.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "w32/ctl/com.h"
#include "w32/strings.h"
#include "w32/sim/com.h"
#include "w32/sim/inject.h"
#include "internal/thread_end.h"

namespace w32 {

namespace {

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct Apartment {
  int count = 0;
  DWORD model = 0;
};

struct ComState {
  std::mutex m;
  std::map<DWORD, Apartment> apartments;  // by thread id
  std::vector<ctl::Com::Fault> faults;
  std::map<CLSID, sim::ComFactory, GuidLess> classes;
  std::map<CLSID, sim::ComClassFn, GuidLess> system;
  std::set<void*> blocks;
  std::uint64_t seed = 0x5EEDC0DE;
  std::uint64_t counter = 0;
};

ComState& S() {
  static ComState* s = new ComState;
  return *s;
}

DWORD Tid() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// A thread that ends forgets its apartment (as COM does when the thread exits).
struct ThreadExit {
  DWORD tid = 0;
  ~ThreadExit() {
    if (!tid) return;
    std::lock_guard<std::mutex> g(S().m);
    S().apartments.erase(tid);
  }
};
ThreadExit& ThisThreadExit() { return detail::UntilThreadEnd<ThreadExit>::Get(); }

std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  if (auto code = sim::Injected("CoInitializeEx", dwCoInit)) return static_cast<HRESULT>(*code);
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  DWORD tid = Tid();
  ThisThreadExit().tid = tid;
  std::lock_guard<std::mutex> g(S().m);
  Apartment& a = S().apartments[tid];
  if (a.count == 0) {
    a.count = 1;
    a.model = model;
    return S_OK;
  }
  if (a.model != model) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

HRESULT RoInitialize(RO_INIT_TYPE initType) {
  return CoInitializeEx(nullptr, initType == RO_INIT_SINGLETHREADED ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
}
void RoUninitialize() { CoUninitialize(); }

void CoUninitialize() {
  DWORD tid = Tid();
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().apartments.find(tid);
  if (it == S().apartments.end() || it->second.count == 0) {
    S().faults.push_back({"CoUninitialize without CoInitialize", tid});
    return;
  }
  if (--it->second.count == 0) S().apartments.erase(it);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  sim::ComFactory factory;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto a = S().apartments.find(Tid());
    if (a == S().apartments.end() || a->second.count == 0) return CO_E_NOTINITIALIZED;
    auto it = S().classes.find(rclsid);
    if (it != S().classes.end()) {
      factory = it->second;
    } else {
      auto sys = S().system.find(rclsid);
      if (sys == S().system.end()) return REGDB_E_CLASSNOTREG;
      factory = sys->second;
    }
  }
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return REGDB_E_CLASSNOTREG;
  if (auto code = sim::Injected("CoCreateInstance", sim::InjectArgText(&rclsid))) return static_cast<HRESULT>(*code);
  // The factory runs outside our lock: it is another area's code.
  return factory(riid, ppv);
}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
  void* p = std::malloc(cb ? cb : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(S().m);
  S().blocks.insert(p);
  return p;
}

void CoTaskMemFree(LPVOID pv) {
  if (!pv) return;
  {
    std::lock_guard<std::mutex> g(S().m);
    S().blocks.erase(pv);
  }
  std::free(pv);
}

HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  std::uint64_t a, b;
  {
    std::lock_guard<std::mutex> g(S().m);
    std::uint64_t x = S().seed + S().counter++ * 2;
    a = SplitMix(x);
    b = SplitMix(x);
  }
  std::memcpy(pguid, &a, 8);
  std::memcpy(reinterpret_cast<BYTE*>(pguid) + 8, &b, 8);
  pguid->Data3 = static_cast<WORD>((pguid->Data3 & 0x0FFF) | 0x4000);       // version 4
  pguid->Data4[0] = static_cast<BYTE>((pguid->Data4[0] & 0x3F) | 0x80);     // RFC 4122 variant
  return S_OK;
}

namespace sim {

void RegisterComClass(const CLSID& clsid, ComFactory factory) {
  std::lock_guard<std::mutex> g(S().m);
  S().classes[clsid] = std::move(factory);
}

void RegisterSystemComClass(const CLSID& clsid, ComClassFn factory) {
  std::lock_guard<std::mutex> g(S().m);
  S().system.emplace(clsid, factory);
}

void UnregisterComClass(const CLSID& clsid) {
  std::lock_guard<std::mutex> g(S().m);
  S().classes.erase(clsid);
  S().system.erase(clsid);
}

}  // namespace sim

}  // namespace w32

namespace w32::ctl::detail {

std::vector<Com::Fault> ComFaults(bool clear) {
  std::lock_guard<std::mutex> g(S().m);
  auto out = S().faults;
  if (clear) S().faults.clear();
  return out;
}

int ComInitCount(DWORD tid) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().apartments.find(tid);
  return it == S().apartments.end() ? 0 : it->second.count;
}

std::size_t ComLiveBlocks() {
  std::lock_guard<std::mutex> g(S().m);
  return S().blocks.size();
}

void ComSeed(std::uint64_t seed) {
  std::lock_guard<std::mutex> g(S().m);
  S().seed = seed;
  S().counter = 0;
}

}  // namespace w32::ctl::detail

namespace w32 {

void VariantInit(VARIANT* v) {
  if (v) *v = VARIANT{};
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  *v = VARIANT{};
  return S_OK;
}

}  // namespace w32
