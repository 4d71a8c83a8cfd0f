#include "kernel/platform_calls.h"
#include "w32/thread.h"

using namespace w32;

namespace paneforge::os {

void NameThisThread(const char16_t* name) { SetThreadDescription(GetCurrentThread(), name); }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace paneforge::os
