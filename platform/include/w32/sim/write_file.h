// The stand-in's one writer of whole files on the host (the modelled machine's shared documents,
// the tools' reports): a temporary file beside the target, every write and the close checked, then
// renamed over the target (no fsync: the host's own crashes are not part of the model). On failure
// the old file stays as it was and the temporary one is removed.
#pragma once

#include <filesystem>
#include <string_view>

namespace w32::sim {

bool WriteFileWhole(const std::filesystem::path& path, std::string_view content);

}  // namespace w32::sim
