// The sim root: the folder where the modelled machine keeps what Windows
// shares between processes (registry hives, display topology, process
// records, window table, sockets). Named by W32SIM_ROOT.
#pragma once

#include <atomic>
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
// The same folder as a reference that stays valid for the life of the process: one object per
// root, so callers that follow the root can compare addresses instead of paths.
const std::filesystem::path& RootRef();
// A number that changes whenever the root may have (the environment changed): a caller that kept
// what it found under one value may keep using it while the value stays.
inline std::atomic<std::uint64_t> environmentGeneration{1};  // counts SetEnvironment's changes
inline std::uint64_t RootGeneration() { return environmentGeneration.load(std::memory_order_acquire); }

// A short stable id of the root, used in names of shared-memory objects.
std::string RootId();
std::string RootIdOf(const std::filesystem::path& root);

// Ends a modelled machine: its folder and the shared-memory objects named after it (they live in
// /dev/shm, outside the folder, and would outlast it). Its programs must have ended first.
void RemoveRoot(const std::filesystem::path& root);

// Sets `name` to `value` in this process's environment, or removes it when `value` is null. Threads
// of the stand-in read the environment to follow the root; a change made here never overlaps such
// a read (setenv itself is not safe against a concurrent reader).
void SetEnvironment(const char* name, const char* value);

// A JSON document shared by every process of the root. Reads take a shared
// flock, writes an exclusive one; a write goes to a temporary file that is
// renamed over the old one, and bumps the "generation" member, so readers
// re-parse only when it changed. Every write also bumps a change counter in
// a small mapping shared by the root's processes (<file>.gen), so a reader
// whose copy is current answers with one load, without a lock or a stat().
class SharedJson {
 public:
  explicit SharedJson(std::filesystem::path relativePath);
  ~SharedJson();
  SharedJson(const SharedJson&) = delete;
  SharedJson& operator=(const SharedJson&) = delete;

  // The current document ({} when the file does not exist yet).
  nlohmann::json Read();
  // The generation of the document on disk (0 when absent).
  std::uint64_t Generation();
  // A number that changes with every write by any process of the root: one load.
  std::uint64_t ChangeCount() {
    if (auto* mapped = mappedCounter_.load(std::memory_order_acquire)) [[likely]]
      return std::atomic_ref<std::uint64_t>(*mapped).load(std::memory_order_acquire);
    return UnmappedChangeCount();
  }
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
  // The change counter the cache was read at.
  std::uint64_t cachedChange_ = 0;
  // The shared change counter (nullptr until mapped, or when it cannot be: then every read parses).
  std::uint64_t* counter_ = nullptr;
  // counter_ once mapped, for ChangeCount to read without the lock (it never changes after).
  std::atomic<std::uint64_t*> mappedCounter_{nullptr};
  bool mapTried_ = false;
  bool readOnce_ = false;
  void MapCounter();
  std::uint64_t UnmappedChangeCount();
};

}  // namespace w32::sim
