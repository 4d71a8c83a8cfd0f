// Paths reach the C runtime, std::filesystem and libraries in the native form of the machine.
#pragma once

#include <filesystem>
#include <string>

namespace Ombrivance::Utils {

// Native form of a path given in the system code page.
std::string NativePathOf(const std::string& path);
std::filesystem::path FsPathOf(const std::string& path);

}  // namespace Ombrivance::Utils
