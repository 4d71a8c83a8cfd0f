#include <gtest/gtest.h>

#include <thread>

#include "testsupport/sim_root.h"
#include "w32/com.h"
#include "w32/ctl/com.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/uiautomation.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/uiautomation.h"
#include "w32/window.h"

using namespace w32;
using w32::ctl::PseudoProcesses;
using w32::ctl::SeededWindow;
using w32::ctl::SeededWindows;

namespace {

class Uia : public ::testing::Test {
 protected:
  void SetUp() override {
    pid = PseudoProcesses::start(u"C:\\Apps\\game.exe");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    ctl::Inject::clear();
    CoUninitialize();
    PseudoProcesses::end(pid);
    EXPECT_TRUE(ctl::Com::faults().empty());
  }
  HWND Seed(const std::u16string& cls, HWND parent) {
    SeededWindow w;
    w.className = cls;
    w.parent = parent;
    return SeededWindows::seed(pid, w);
  }
  ComPtr<IUIAutomationCondition> ClassIs(IUIAutomation* a, const char16_t* cls) {
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(cls);
    ComPtr<IUIAutomationCondition> c;
    EXPECT_EQ(a->CreatePropertyCondition(UIA_ClassNamePropertyId, v, c.GetAddressOf()), S_OK);
    VariantClear(&v);
    return c;
  }
  testsupport::ScopedSimRoot root;
  DWORD pid = 0;
};

}  // namespace

TEST_F(Uia, FindsADescendantByClassDepthFirstAndCountsItsObjects) {
  HWND top = Seed(u"Frame", nullptr);
  HWND host = Seed(u"Host", top);
  HWND d3d = Seed(u"Intermediate D3D Window", host);  // a grandchild
  std::size_t before = ctl::Uia::liveObjects();
  {
    ComPtr<IUIAutomation> a;
    ASSERT_EQ(CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(a.GetAddressOf())), S_OK);
    ComPtr<IUIAutomationElement> root;
    ASSERT_EQ(a->ElementFromHandle(top, root.GetAddressOf()), S_OK);
    auto cond = ClassIs(a.Get(), u"Intermediate D3D Window");
    ComPtr<IUIAutomationElement> found;
    ASSERT_EQ(root->FindFirst(TreeScope_Descendants, cond.Get(), found.GetAddressOf()), S_OK);
    ASSERT_TRUE(found);
    UIA_HWND h = nullptr;
    ASSERT_EQ(found->get_CurrentNativeWindowHandle(&h), S_OK);
    EXPECT_EQ(h, d3d);
    // Children only: the grandchild is out of reach, which is a success with no element.
    ComPtr<IUIAutomationElement> none;
    EXPECT_EQ(root->FindFirst(TreeScope_Children, cond.Get(), none.GetAddressOf()), S_OK);
    EXPECT_FALSE(none);
    auto other = ClassIs(a.Get(), u"intermediate d3d window");  // exact match only
    EXPECT_EQ(root->FindFirst(TreeScope_Descendants, other.Get(), none.GetAddressOf()), S_OK);
    EXPECT_FALSE(none);
    EXPECT_EQ(ctl::Uia::liveObjects(), before + 5);
  }
  EXPECT_EQ(ctl::Uia::liveObjects(), before);
}

TEST_F(Uia, RefusesWhatItDoesNotModelAndEveryCallCanFail) {
  HWND top = Seed(u"Frame", nullptr);
  ComPtr<IUIAutomation> a;
  ASSERT_EQ(CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(a.GetAddressOf())), S_OK);
  ComPtr<IUIAutomationElement> e;
  EXPECT_EQ(a->ElementFromHandle(reinterpret_cast<HWND>(0x5555), e.GetAddressOf()), UIA_E_ELEMENTNOTAVAILABLE);
  VARIANT i4{};
  i4.vt = VT_I4;
  ComPtr<IUIAutomationCondition> c;
  EXPECT_EQ(a->CreatePropertyCondition(UIA_ClassNamePropertyId, i4, c.GetAddressOf()), E_INVALIDARG);
  EXPECT_EQ(a->CreatePropertyCondition(30005, i4, c.GetAddressOf()), E_NOTIMPL);

  ctl::Inject::arm({"ElementFromHandle", static_cast<DWORD>(E_FAIL), {}, ctl::Occurrence::next(1)});
  EXPECT_EQ(a->ElementFromHandle(top, e.GetAddressOf()), E_FAIL);
  ASSERT_EQ(a->ElementFromHandle(top, e.GetAddressOf()), S_OK);
  ctl::Inject::arm({"CreatePropertyCondition", static_cast<DWORD>(E_FAIL), {}, ctl::Occurrence::next(1)});
  VARIANT v{};
  EXPECT_EQ(a->CreatePropertyCondition(UIA_ClassNamePropertyId, v, c.GetAddressOf()), E_FAIL);
  auto cond = ClassIs(a.Get(), u"X");
  ctl::Inject::arm({"FindFirst", static_cast<DWORD>(E_FAIL), {}, ctl::Occurrence::next(1)});
  ComPtr<IUIAutomationElement> f;
  EXPECT_EQ(e->FindFirst(TreeScope_Descendants, cond.Get(), f.GetAddressOf()), E_FAIL);

  // Without COM on the thread the class cannot be made.
  std::thread([] {
    IUIAutomation* none = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&none)),
              CO_E_NOTINITIALIZED);
  }).join();
}
