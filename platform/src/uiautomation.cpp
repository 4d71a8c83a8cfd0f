#include "w32/uiautomation.h"

#include <atomic>
#include <string>

#include "internal/uiautomation_internal.h"
#include "w32/errors.h"
#include "w32/sim/com.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"
#include "w32/window.h"

namespace w32 {

const CLSID CLSID_CUIAutomation = GuidFromString("{FF48DBA4-60EF-4201-AA87-54103EEF594E}");

namespace {

std::atomic<std::size_t> g_live{0};

// The live count shared by the three kinds of object.
template <class Interface>
class Object : public sim::ComObject<Interface> {
 public:
  Object() { ++g_live; }
  ~Object() override { --g_live; }
};

class Condition final : public Object<IUIAutomationCondition> {
 public:
  explicit Condition(std::u16string className) : className(std::move(className)) {}
  const std::u16string className;
};

std::u16string ClassOf(HWND h) {
  char16_t buffer[256] = {};
  int n = GetClassNameW(h, buffer, 256);
  return n > 0 ? std::u16string(buffer, static_cast<std::size_t>(n)) : std::u16string();
}

class Element final : public Object<IUIAutomationElement> {
 public:
  explicit Element(HWND hwnd) : hwnd_(hwnd) {}

  HRESULT FindFirst(TreeScope scope, IUIAutomationCondition* condition, IUIAutomationElement** found) override {
    if (!found) return E_POINTER;
    *found = nullptr;
    if (!condition) return E_INVALIDARG;
    if (auto code = sim::Injected("FindFirst", static_cast<int>(scope))) return static_cast<HRESULT>(*code);
    if (scope != TreeScope_Children && scope != TreeScope_Descendants) return E_INVALIDARG;
    const auto& wanted = static_cast<Condition*>(condition)->className;
    if (HWND h = Search(hwnd_, wanted, scope == TreeScope_Descendants, 0)) *found = new Element(h);
    return S_OK;
  }

  HRESULT get_CurrentNativeWindowHandle(UIA_HWND* retVal) override {
    if (!retVal) return E_POINTER;
    if (!IsWindow(hwnd_)) return UIA_E_ELEMENTNOTAVAILABLE;
    *retVal = hwnd_;
    return S_OK;
  }

 private:
  // Depth first over the children, front to back.
  static HWND Search(HWND parent, const std::u16string& cls, bool deep, int depth) {
    if (depth > 64) return nullptr;
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      if (ClassOf(c) == cls) return c;
      if (deep)
        if (HWND h = Search(c, cls, true, depth + 1)) return h;
    }
    return nullptr;
  }

  HWND hwnd_;
};

class Automation final : public Object<IUIAutomation> {
 public:
  HRESULT ElementFromHandle(UIA_HWND hwnd, IUIAutomationElement** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    if (auto code = sim::Injected("ElementFromHandle", hwnd)) return static_cast<HRESULT>(*code);
    if (!hwnd) return E_INVALIDARG;
    if (!IsWindow(static_cast<HWND>(hwnd))) return UIA_E_ELEMENTNOTAVAILABLE;
    *element = new Element(static_cast<HWND>(hwnd));
    return S_OK;
  }

  HRESULT CreatePropertyCondition(PROPERTYID propertyId, VARIANT value, IUIAutomationCondition** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (auto code = sim::Injected("CreatePropertyCondition", propertyId)) return static_cast<HRESULT>(*code);
    if (propertyId != UIA_ClassNamePropertyId) return E_NOTIMPL;
    if (value.vt != VT_BSTR || !value.bstrVal) return E_INVALIDARG;
    *out = new Condition(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)));
    return S_OK;
  }
};

const bool g_registered = [] {
  sim::RegisterSystemComClass(CLSID_CUIAutomation, sim::MakeAndQuery<Automation>);
  return true;
}();

}  // namespace

namespace detail::uia {

std::size_t LiveObjects() {
  (void)g_registered;
  return g_live.load();
}

}  // namespace detail::uia
}  // namespace w32
