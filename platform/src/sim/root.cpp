#include "w32/sim/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace w32::sim {

namespace fs = std::filesystem;

fs::path Root() {
  fs::path root;
  if (const char* env = std::getenv("W32SIM_ROOT"); env && *env) {
    root = env;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    root = fs::path(run) / "w32sim" / "default";
  } else {
    root = fs::path("/tmp") / ("w32sim-" + std::to_string(::getuid())) / "default";
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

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

}  // namespace

SharedJson::SharedJson(fs::path relativePath) : path_(Root() / relativePath) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
}

nlohmann::json SharedJson::Read() {
  std::lock_guard<std::mutex> guard(mutex_);
  fs::path lock = path_;
  lock += ".lock";
  FileLock fl(lock, LOCK_SH);
  // A write renames a new file over the old one, so an unchanged inode, time and size mean an
  // unchanged document: readers polling every 50 ms skip the parse.
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  const std::uint64_t inode = exists ? static_cast<std::uint64_t>(st.st_ino) : 0;
  const std::int64_t mtime = exists ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
  const std::int64_t size = exists ? static_cast<std::int64_t>(st.st_size) : -1;
  if (cacheValid_ && inode == cachedInode_ && mtime == cachedMtimeNs_ && size == cachedSize_) return cache_;
  cache_ = ParseFile(path_);
  cachedGeneration_ = GenerationOf(cache_);
  cachedInode_ = inode;
  cachedMtimeNs_ = mtime;
  cachedSize_ = size;
  cacheValid_ = true;
  return cache_;
}

std::uint64_t SharedJson::Generation() { return GenerationOf(Read()); }

void SharedJson::Update(const std::function<void(nlohmann::json&)>& fn) {
  std::lock_guard<std::mutex> guard(mutex_);
  fs::path lock = path_;
  lock += ".lock";
  FileLock fl(lock, LOCK_EX);
  nlohmann::json doc = ParseFile(path_);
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
  struct stat st {};
  cacheValid_ = ::stat(path_.c_str(), &st) == 0;
  cachedInode_ = static_cast<std::uint64_t>(st.st_ino);
  cachedMtimeNs_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  cachedSize_ = static_cast<std::int64_t>(st.st_size);
}

}  // namespace w32::sim
