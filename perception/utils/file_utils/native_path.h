// Paths reach the C runtime, std::filesystem and libraries in the native form of the machine.
#pragma once

// NativePathOf and FsPathOf are declared in the public header still-card shares.
#include "quorvane/perception_support.h"
