// UI Automation, as far as the system uses it: the automation object (CoCreateInstance of
// CLSID_CUIAutomation), elements of windows, class-name property conditions and the search of a
// window's descendants. Elements answer from the window table.
#pragma once

#include "w32/com.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

using UIA_HWND = void*;
using PROPERTYID = int;

enum TreeScope {
  TreeScope_None = 0,
  TreeScope_Element = 1,
  TreeScope_Children = 2,
  TreeScope_Descendants = 4,
  TreeScope_Subtree = 7,
};

inline constexpr PROPERTYID UIA_ClassNamePropertyId = 30012;
inline constexpr HRESULT UIA_E_ELEMENTNOTAVAILABLE = static_cast<HRESULT>(0x80040201u);

struct IUIAutomationCondition : IUnknown {
  static constexpr IID kIID = GuidFromString("{352FFBA8-0973-437C-A61F-F64CAFD81DF9}");
};

struct IUIAutomationElement : IUnknown {
  static constexpr IID kIID = GuidFromString("{D22108AA-8AC5-49A5-837B-37BBB3D7591E}");
  // TreeScope_Children or TreeScope_Descendants (depth first, front to back); S_OK with a null
  // element when nothing matches.
  virtual HRESULT FindFirst(TreeScope scope, IUIAutomationCondition* condition, IUIAutomationElement** found) = 0;
  virtual HRESULT get_CurrentNativeWindowHandle(UIA_HWND* retVal) = 0;
};

struct IUIAutomation : IUnknown {
  static constexpr IID kIID = GuidFromString("{30CBE57D-D9D0-452A-AB13-7AC5AC4825EE}");
  // UIA_E_ELEMENTNOTAVAILABLE for a handle that is not a window.
  virtual HRESULT ElementFromHandle(UIA_HWND hwnd, IUIAutomationElement** element) = 0;
  // Only UIA_ClassNamePropertyId with a VT_BSTR value (an exact match); other properties give
  // E_NOTIMPL, other value kinds E_INVALIDARG.
  virtual HRESULT CreatePropertyCondition(PROPERTYID propertyId, VARIANT value,
                                          IUIAutomationCondition** newCondition) = 0;
};

// Defined with the modelled class, so naming it brings the class into the program.
extern const CLSID CLSID_CUIAutomation;

}  // namespace w32
