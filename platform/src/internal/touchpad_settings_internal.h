// Shared between the modelled settings library and its control side.
#pragma once

#include "w32/winrt.h"

namespace w32::detail::touchpadsettings {

HRESULT GetSetting(HSTRING id, ISettingItem** setting, UINT32 reserved);

}  // namespace w32::detail::touchpadsettings
