// The sim root: the folder where the modelled machine keeps what Windows
// shares between processes (registry hives, display topology, process
// records, window table, sockets). Named by W32SIM_ROOT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace w32::sim {

// The root folder; W32SIM_ROOT, else $XDG_RUNTIME_DIR/w32sim/default, else
// /tmp/w32sim-<uid>/default. Created on first use.
std::filesystem::path Root();

// A short stable id of the root, used in names of shared-memory objects.
std::string RootId();

// A JSON document shared by every process of the root. Reads take a shared
// flock, writes an exclusive one; a write goes to a temporary file that is
// renamed over the old one, and bumps the "generation" member, so readers
// re-parse only when it changed.
class SharedJson {
 public:
  explicit SharedJson(std::filesystem::path relativePath);

  // The current document ({} when the file does not exist yet).
  nlohmann::json Read();
  // The generation of the document on disk (0 when absent).
  std::uint64_t Generation();
  // Read-modify-write under the exclusive lock. The callback must not call
  // back into the same document.
  void Update(const std::function<void(nlohmann::json&)>& fn);

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::uint64_t cachedGeneration_ = 0;
  bool cacheValid_ = false;
  nlohmann::json cache_;
  // Identity of the file the cache was parsed from: every write renames a new file over it.
  std::uint64_t cachedInode_ = 0;
  std::int64_t cachedMtimeNs_ = -1;
  std::int64_t cachedSize_ = -1;
};

}  // namespace w32::sim
