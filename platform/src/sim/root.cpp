#include "w32/sim/root.h"

#include "w32/sim/write_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace w32::sim {

namespace fs = std::filesystem;

namespace {

// Held shared while a thread reads the environment, exclusively while SetEnvironment changes it:
// setenv may move the variables to a new array and free the old one under a reader.
std::shared_mutex& EnvironmentMutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}

// Counts the changes made through SetEnvironment.
std::atomic<std::uint64_t>& EnvironmentGeneration() { return environmentGeneration; }

}  // namespace

void SetEnvironment(const char* name, const char* value) {
  std::unique_lock<std::shared_mutex> g(EnvironmentMutex());
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
  EnvironmentGeneration().fetch_add(1, std::memory_order_release);
}

namespace {
// The root built from the environment, kept for the thread; apart from RootRef so its fast path
// is a load and a compare, without the slow path's frame.
[[gnu::noinline]] const fs::path* BuildRoot() {
  fs::path root;
  {
    std::shared_lock<std::shared_mutex> g(EnvironmentMutex());
    const char* env = std::getenv("W32SIM_ROOT");
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (env && *env) {
      root = env;
    } else if (run && *run) {
      root = fs::path(run) / "w32sim" / "default";
    } else {
      root = fs::path("/tmp") / ("w32sim-" + std::to_string(::getuid())) / "default";
    }
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  // One node per root the process has used, never freed, so a thread's pointer stays valid.
  static std::mutex m;
  static auto* roots = new std::set<fs::path>;
  std::lock_guard<std::mutex> g(m);
  return &*roots->insert(root).first;
}
}  // namespace

const fs::path& RootRef() {
  // Hot calls ask for the root on every look-up: each thread keeps the root it last built, until
  // the environment changes (the root changes only through SetEnvironment).
  thread_local std::uint64_t generation = 0;
  thread_local const fs::path* seen = nullptr;
  const std::uint64_t current = EnvironmentGeneration().load(std::memory_order_acquire);
  if (seen != nullptr && generation == current) [[likely]]
    return *seen;
  seen = BuildRoot();
  generation = current;
  return *seen;
}


fs::path Root() { return RootRef(); }

std::string RootIdOf(const fs::path& root) {
  // FNV-1a of the canonical root path: stable across processes of one root.
  std::error_code ec;
  std::string p = fs::weakly_canonical(root, ec).string();
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : p) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string RootId() { return RootIdOf(Root()); }

void RemoveRoot(const fs::path& root) {
  // The id comes from the canonical path, so it is taken while the folder still exists.
  const std::string prefix = "w32sim." + RootIdOf(root) + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
  fs::remove_all(root, ec);
}

namespace {

class FileLock {
 public:
  FileLock(const fs::path& lockPath, int op) {
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lockPath.string());
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

nlohmann::json ParseFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return nlohmann::json::object();
  return nlohmann::json::parse(ss.str());
}

std::uint64_t GenerationOf(const nlohmann::json& doc) {
  auto it = doc.find("generation");
  return (it != doc.end() && it->is_number_unsigned()) ? it->get<std::uint64_t>() : 0;
}

std::uint64_t LoadCounter(std::uint64_t* c) {
  return std::atomic_ref<std::uint64_t>(*c).load(std::memory_order_acquire);
}

}  // namespace

SharedJson::SharedJson(fs::path relativePath) : path_(Root() / relativePath) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
}

SharedJson::~SharedJson() {
  if (counter_) ::munmap(counter_, sizeof(std::uint64_t));
}

void SharedJson::MapCounter() {
  if (counter_ || mapTried_) return;
  mapTried_ = true;
  fs::path gen = path_;
  gen += ".gen";
  int fd = ::open(gen.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // A fresh file grows to the counter's size; one another process made is never shrunk.
  if (::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) ||
                                ::ftruncate(fd, sizeof(std::uint64_t)) == 0)) {
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      counter_ = static_cast<std::uint64_t*>(p);
      mappedCounter_.store(counter_, std::memory_order_release);
    }
  }
  ::close(fd);
}

std::uint64_t SharedJson::UnmappedChangeCount() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    MapCounter();
    if (counter_) return LoadCounter(counter_);
  }
  return GenerationOf(Read());
}

nlohmann::json SharedJson::Read() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Writers bump the counter under the exclusive lock after the rename: an unchanged counter
  // means the cached document is the one on disk.
  if (cacheValid_ && counter_ && LoadCounter(counter_) == cachedChange_) return cache_;
  // A document read once (a temporary) needs no counter; one read again keeps a cache.
  if (readOnce_) MapCounter();
  readOnce_ = true;
  fs::path lock = path_;
  lock += ".lock";
  FileLock fl(lock, LOCK_SH);
  const std::uint64_t change = counter_ ? LoadCounter(counter_) : 0;
  if (cacheValid_ && counter_ && change == cachedChange_) return cache_;
  cache_ = ParseFile(path_);
  cachedGeneration_ = GenerationOf(cache_);
  cachedChange_ = change;
  cacheValid_ = counter_ != nullptr;
  return cache_;
}

std::uint64_t SharedJson::Generation() { return GenerationOf(Read()); }

void SharedJson::Update(const std::function<void(nlohmann::json&)>& fn) {
  std::lock_guard<std::mutex> guard(mutex_);
  fs::path lock = path_;
  lock += ".lock";
  MapCounter();
  FileLock fl(lock, LOCK_EX);
  // A current cache is the document on disk: start from it instead of parsing the file again.
  const bool current = cacheValid_ && counter_ && LoadCounter(counter_) == cachedChange_;
  nlohmann::json doc = current ? std::move(cache_) : ParseFile(path_);
  cacheValid_ = false;
  std::uint64_t gen = GenerationOf(doc);
  fn(doc);
  doc["generation"] = gen + 1;
  // A write that fails leaves the document on disk as it was.
  if (!WriteFileWhole(path_, doc.dump(1))) throw std::runtime_error("cannot write " + path_.string());
  cache_ = std::move(doc);
  cachedGeneration_ = gen + 1;
  if (counter_) {
    cachedChange_ = std::atomic_ref<std::uint64_t>(*counter_).fetch_add(1, std::memory_order_acq_rel) + 1;
    cacheValid_ = true;
  } else {
    cacheValid_ = false;
  }
}

}  // namespace w32::sim
