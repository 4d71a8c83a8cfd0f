// Whole-file reading, folder listing, zip and unzip of folders, file and folder sizes, free space.
// Paths are narrow strings in the system code page; sizes are whole MiB (bytes >> 20 after summing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <ios>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ombrivance::Utils {

// Container: std::string or std::vector<std::uint8_t>.
template <class Container>
std::optional<Container> ReadFromFile(const std::string& path, std::ios_base::openmode mode);
std::optional<std::vector<std::uint8_t>> ReadBinaryFromFile(const std::string& path);
// Text mode: CR LF line ends come back as LF.
std::optional<std::string> ReadTextFromFile(const std::string& path);

std::vector<std::string> GetAllFilesInDirectory(const std::string& folder);

bool ZipFolder(const std::string& folder, const std::string& archive);
bool UnzipToFolder(const std::string& archive, const std::string& folder);

std::int64_t GetAvailableDiskSpaceMB(const std::string& path);
std::pair<std::int64_t, std::string> GetLargestDirectory(const std::string& folder);
std::int64_t GetDirectorySize(const std::string& folder);
std::int64_t GetFileSize(const std::string& file);

// Where an archive entry lands below `root` (already canonical), or nothing when the name is
// absolute, names a drive, steps out with "..", or passes through a link.
std::optional<std::filesystem::path> ResolveZipEntryPath(const std::filesystem::path& root, const std::string& name);

}  // namespace Ombrivance::Utils
