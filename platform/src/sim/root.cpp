#include "w32/sim/root.h"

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
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace w32::sim {

namespace fs = std::filesystem;

namespace {

// Where W32SIM_ROOT and XDG_RUNTIME_DIR stood in the environment when this thread last read them,
// so the hot path asks no getenv. The C library changes a variable by putting a new string into
// its slot (an existing "NAME=value" string is never rewritten), adds one at the end and removes
// one by moving the later slots down: the same array with the same entry in a variable's slot
// gives the same value. An absent variable can only appear through an addition, which changes the
// array, its end or its last entry. Plain values only: nothing here needs a destructor at thread exit.
struct EnvShape {
  char** env = nullptr;
  std::size_t count = 0;
  const char* last = nullptr;
  std::size_t slot[2] = {0, 0};  // index + 1; 0 when absent
  const char* entry[2] = {nullptr, nullptr};

  static constexpr const char* kNames[2] = {"W32SIM_ROOT", "XDG_RUNTIME_DIR"};

  const char* Value(int i) const { return slot[i] ? entry[i] + std::strlen(kNames[i]) + 1 : nullptr; }

  bool Current() const {
    char** e = environ;
    if (e == nullptr || e != env) return false;
    const char* root = Value(0);
    if (root && *root) return e[slot[0] - 1] == entry[0];  // the root names the folder by itself
    if (e[count] != nullptr || (count > 0 && e[count - 1] != last)) return false;
    return !slot[1] || e[slot[1] - 1] == entry[1];
  }

  void Scan() {
    *this = EnvShape{};
    env = environ;
    if (!env) return;
    for (std::size_t i = 0; env[i]; ++i, ++count) {
      for (int k = 0; k < 2; ++k) {
        const std::size_t n = std::strlen(kNames[k]);
        if (!slot[k] && std::strncmp(env[i], kNames[k], n) == 0 && env[i][n] == '=') {
          slot[k] = i + 1;
          entry[k] = env[i];
        }
      }
      last = env[i];
    }
  }
};

}  // namespace

const fs::path& RootRef() {
  // Hot calls ask for the root on every look-up: each thread keeps the root it last built, until
  // the environment could answer otherwise.
  thread_local EnvShape shape;
  thread_local const fs::path* seen = nullptr;
  if (seen != nullptr && shape.Current()) return *seen;
  EnvShape now;
  now.Scan();
  const char* env = now.Value(0);
  const char* run = now.Value(1);
  fs::path root;
  if (env && *env) {
    root = env;
  } else if (run && *run) {
    root = fs::path(run) / "w32sim" / "default";
  } else {
    root = fs::path("/tmp") / ("w32sim-" + std::to_string(::getuid())) / "default";
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  // One node per root the process has used, never freed, so a thread's pointer stays valid.
  static std::mutex m;
  static auto* roots = new std::set<fs::path>;
  {
    std::lock_guard<std::mutex> g(m);
    seen = &*roots->insert(root).first;
  }
  shape = now;
  return *seen;
}

fs::path Root() { return RootRef(); }

std::string RootId() {
  // FNV-1a of the canonical root path: stable across processes of one root.
  std::error_code ec;
  std::string p = fs::weakly_canonical(Root(), ec).string();
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : p) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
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

std::uint64_t SharedJson::ChangeCount() {
  // The hot path of every window call: one load once the counter is mapped.
  if (auto* mapped = mappedCounter_.load(std::memory_order_acquire)) return LoadCounter(mapped);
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
  fs::path tmp = path_;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out << doc.dump(1);
  }
  fs::rename(tmp, path_);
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
