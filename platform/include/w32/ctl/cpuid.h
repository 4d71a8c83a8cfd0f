// Control side of CPUID: the vendor text of leaf 0, per process.
#pragma once

#include <string>

namespace w32::ctl::cpuid {

// Twelve characters such as "GenuineIntel" or "AuthenticAMD" (longer texts are cut).
void SetVendor(const std::string& vendor);

}  // namespace w32::ctl::cpuid
