// Shared between raw input (w32/input.h) and the HID area.
#pragma once

#include <optional>

#include "w32/sim/hid_records.h"

namespace w32::detail::hid {

// Registration of the precision-touchpad usage (RIDEV_REMOVE clears it).
void Register(HWND target, DWORD flags);
// GetRawInputData for a HID packet handle; nullopt when the handle is not one.
std::optional<UINT> RawData(HRAWINPUT handle, UINT command, LPVOID data, UINT* size);

HANDLE AddDevice(const sim::hid::Device& device);
void ClearDevices();
bool Send(HANDLE device, const std::vector<std::vector<BYTE>>& reports);
std::optional<HWND> Target();
DWORD TargetFlags();

}  // namespace w32::detail::hid
