#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/com.h"
#include "w32/ctl/com.h"
#include "w32/ctl/msgbox.h"
#include "w32/sim/com.h"
#include "w32/msgbox.h"
#include "w32/thread.h"

namespace {

using namespace w32;

TEST(Com, InitialisationIsCountedPerThread) {
  ctl::Com::clearFaults();
  std::thread t([] {
    DWORD tid = GetCurrentThreadId();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(ctl::Com::initCount(tid), 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(ctl::Com::initCount(tid), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // a new apartment after the last one
    CoUninitialize();
  });
  t.join();
  EXPECT_TRUE(ctl::Com::faults().empty());

  // An unmatched CoUninitialize (for example on another thread than the one that initialised) is a fault.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  std::thread other([] { CoUninitialize(); });
  other.join();
  auto faults = ctl::Com::faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].what, "CoUninitialize without CoInitialize");
  CoUninitialize();
  ctl::Com::clearFaults();
}

struct Widget final : IUnknown {
  static constexpr IID kIID = GuidFromString("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  static inline std::atomic<int> live{0};
  Widget() { ++live; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == kIID || riid == iid_of<IUnknown>()) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG r = --refs;
    if (r == 0) {
      --live;
      delete this;
    }
    return r;
  }
  ULONG refs = 0;
};

TEST(Com, CreateInstanceOverTheClassRegistry) {
  const CLSID clsid = GuidFromString("{11111111-2222-3333-4444-555555555555}");
  ctl::Com::registerClass(clsid, [](REFIID riid, void** ppv) {
    auto* w = new Widget;
    w->AddRef();
    HRESULT hr = w->QueryInterface(riid, ppv);
    w->Release();
    return hr;
  });
  std::thread t([&] {
    ComPtr<Widget> w;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid_of<Widget>(),
                               reinterpret_cast<void**>(w.GetAddressOf())),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoCreateInstance(GuidFromString("{00000000-0000-0000-0000-000000000001}"), nullptr, CLSCTX_ALL,
                               iid_of<Widget>(), reinterpret_cast<void**>(w.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(w.GetAddressOf())), S_OK);
    EXPECT_EQ(Widget::live, 1);
    EXPECT_EQ(w->refs, 1u);
    w.Reset();
    EXPECT_EQ(Widget::live, 0);
    CoUninitialize();
  });
  t.join();
  ctl::Com::unregisterClass(clsid);
}

// Which factory made the last widget.
std::atomic<int> g_madeBy{0};
template <int N>
HRESULT MakeWidget(REFIID riid, void** ppv) {
  g_madeBy = N;
  auto* w = new Widget;
  w->AddRef();
  HRESULT hr = w->QueryInterface(riid, ppv);
  w->Release();
  return hr;
}

// A class the machine provides is registered by every copy of the layer (a plug-in carries its
// own, and may be unloaded and loaded again): the first registration answers, so an entry never
// points into an unloaded copy. The control side's registration goes over it.
TEST(Com, AMachineClassKeepsItsFirstRegistration) {
  const CLSID clsid = GuidFromString("{11111111-2222-3333-4444-666666666666}");
  sim::RegisterSystemComClass(clsid, &MakeWidget<1>);
  sim::RegisterSystemComClass(clsid, &MakeWidget<2>);  // a second copy's
  std::thread t([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    auto made = [&] {
      ComPtr<Widget> w;
      const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(w.GetAddressOf()));
      return hr == S_OK ? g_madeBy.load() : -static_cast<int>(hr & 0xffff);
    };
    EXPECT_EQ(made(), 1);
    ctl::Com::registerClass(clsid, &MakeWidget<3>);
    EXPECT_EQ(made(), 3);
    ctl::Com::unregisterClass(clsid);
    EXPECT_EQ(made(), -static_cast<int>(REGDB_E_CLASSNOTREG & 0xffff));
    CoUninitialize();
  });
  t.join();
}

TEST(Com, TaskMemoryAndSeededGuids) {
  std::size_t before = ctl::Com::liveTaskMemBlocks();
  void* p = CoTaskMemAlloc(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ctl::Com::liveTaskMemBlocks(), before + 1);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(ctl::Com::liveTaskMemBlocks(), before);

  ctl::Com::seedGuids(7);
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Data3 >> 12, 4);
  ctl::Com::seedGuids(7);
  GUID again{};
  CoCreateGuid(&again);
  EXPECT_TRUE(a == again);
}

TEST(MessageBox, RecordsAndAnswersFromTheScript) {
  testsupport::ScopedSimRoot root;
  ctl::MessageBoxes::clear();
  HWND owner = reinterpret_cast<HWND>(std::uintptr_t{0x10030});
  EXPECT_EQ(MessageBoxW(owner, u"Failed to activate", u"Virelith", MB_OK | MB_ICONERROR | MB_TOPMOST), IDOK);
  ctl::MessageBoxes::script(IDNO);
  EXPECT_EQ(MessageBoxA(nullptr, "Retry?", "Question", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"Again?", u"Question", MB_YESNO), IDYES);  // the first button
  auto j = ctl::MessageBoxes::journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].owner, owner);
  EXPECT_EQ(j[0].text, u"Failed to activate");
  EXPECT_EQ(j[0].caption, u"Virelith");
  EXPECT_EQ(j[0].flags, MB_OK | MB_ICONERROR | MB_TOPMOST);
  EXPECT_EQ(j[0].thread, GetCurrentThreadId());
  EXPECT_EQ(j[1].text, u"Retry?");
  EXPECT_EQ(ctl::MessageBoxes::rootJournal().size(), 3u);

  // A held box blocks its caller until the test answers it.
  ctl::MessageBoxes::holdOpen(true);
  std::atomic<int> answer{-1};
  std::thread t([&] { answer = MessageBoxW(nullptr, u"Held", u"Box", MB_OKCANCEL); });
  ASSERT_TRUE(ctl::MessageBoxes::waitForOpen(1));
  EXPECT_EQ(answer, -1);
  auto open = ctl::MessageBoxes::openBoxes();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(ctl::MessageBoxes::answer(open[0].id, IDCANCEL));
  t.join();
  EXPECT_EQ(answer, IDCANCEL);
  ctl::MessageBoxes::holdOpen(false);
}

}  // namespace
