// CPUID as the compiler intrinsic gives it. Leaf 0 answers the modelled CPU's vendor text
// (default "GenuineIntel", set by w32/ctl/cpuid.h); other leaves answer zeros.
#pragma once

namespace w32 {

// cpuInfo: EAX, EBX, ECX, EDX.
void __cpuid(int cpuInfo[4], int function_id);

}  // namespace w32
