// Keeps Intel's USB audio-offload device (service "IntcUSB" under "INTELAUDIO") disabled, except
// while the glasses are plugged in by USB unless forced; an IT policy value switches it off.
#pragma once

#include <string>

#include "w32/setupapi.h"

namespace vigilor {

void IntcUsbGuard(bool force);
// Any present USB device interface whose path holds "vid_3318"; a list that cannot be read counts
// as present.
bool IntcUsbGuardGlassesPresent();
bool IntcUsbGuardDisableDevice(w32::HDEVINFO deviceInfoSet, w32::SP_DEVINFO_DATA* deviceInfoData,
                               const std::string& label);

}  // namespace vigilor
