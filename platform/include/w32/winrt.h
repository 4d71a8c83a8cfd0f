// Windows Runtime basics the system uses (RoInitialize is in w32/com.h): activation factories, IInspectable and the
// Windows.Foundation.PropertyValue class (string values and their type), and the setting object of
// Windows' settings library "SettingsHandlers_nt.dll" (see w32/ctl/touchpad_settings.h).
#pragma once

#include "w32/com.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

struct IInspectable : IUnknown {
  static constexpr IID kIID = GuidFromString("{AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90}");
  virtual HRESULT GetIids(ULONG* iidCount, IID** iids) = 0;
  virtual HRESULT GetRuntimeClassName(HSTRING* className) = 0;
  virtual HRESULT GetTrustLevel(int* trustLevel) = 0;

 protected:
  ~IInspectable() = default;
};

// "Windows.Foundation.PropertyValue" only; other classes: REGDB_E_CLASSNOTREG.
HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory);

// Windows.Foundation.PropertyType values.
inline constexpr int PropertyType_Empty = 0;
inline constexpr int PropertyType_Int32 = 4;
inline constexpr int PropertyType_Double = 9;
inline constexpr int PropertyType_Boolean = 11;
inline constexpr int PropertyType_String = 12;

inline constexpr HRESULT TYPE_E_TYPEMISMATCH = static_cast<HRESULT>(0x80028CA0u);

// The methods of a property value the system uses.
struct IPropertyValue : IInspectable {
  static constexpr IID kIID = GuidFromString("{4BD682DD-7554-40E9-9A9B-82654EDE7E62}");
  virtual HRESULT get_Type(int* type) = 0;
  // TYPE_E_TYPEMISMATCH for a value that is not a string.
  virtual HRESULT GetString(HSTRING* value) = 0;

 protected:
  ~IPropertyValue() = default;
};

struct IPropertyValueStatics : IInspectable {
  static constexpr IID kIID = GuidFromString("{629BDBC8-D932-4FF4-96B9-8D96C5C1E858}");
  virtual HRESULT CreateString(HSTRING value, IInspectable** propertyValue) = 0;

 protected:
  ~IPropertyValueStatics() = default;
};

// The setting object "GetSetting" gives: after the IUnknown and IInspectable methods, seven the
// system does not use, then the property read at vtable position 13 and the write at 14.
struct ISettingItem : IInspectable {
  virtual HRESULT Unused6() = 0;
  virtual HRESULT Unused7() = 0;
  virtual HRESULT Unused8() = 0;
  virtual HRESULT Unused9() = 0;
  virtual HRESULT Unused10() = 0;
  virtual HRESULT Unused11() = 0;
  virtual HRESULT Unused12() = 0;
  virtual HRESULT GetValue(HSTRING name, IInspectable** value) = 0;
  virtual HRESULT SetValue(HSTRING name, IInspectable* value) = 0;

 protected:
  ~ISettingItem() = default;
};

// The "GetSetting" export: (setting identifier, out setting object, reserved 0).
using GetSettingFn = HRESULT (*)(HSTRING id, ISettingItem** setting, UINT32 reserved);

}  // namespace w32
