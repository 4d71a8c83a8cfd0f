#include <sys/stat.h>

#include <mutex>

#include "../internal/config.h"
#include "w32/sim/root.h"

namespace w32::detail {

namespace {

struct Cache {
  std::mutex m;
  std::string root;
  std::int64_t mtimeNs = -1;
  std::int64_t ino = -1;
  nlohmann::json doc;
};

Cache& C() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

nlohmann::json RootConfig() {
  auto root = sim::Root();
  auto path = root / "config.json";
  struct stat st {};
  std::int64_t mtime = -2, ino = -2;
  if (::stat(path.c_str(), &st) == 0) {
    mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    ino = static_cast<std::int64_t>(st.st_ino);
  }
  Cache& c = C();
  std::lock_guard<std::mutex> g(c.m);
  if (c.root == root.string() && c.mtimeNs == mtime && c.ino == ino) return c.doc;
  nlohmann::json doc;
  try {
    doc = sim::SharedJson("config.json").Read();
  } catch (...) {
    doc = nlohmann::json::object();
  }
  if (!doc.is_object()) doc = nlohmann::json::object();
  c.root = root.string();
  c.mtimeNs = mtime;
  c.ino = ino;
  c.doc = doc;
  return doc;
}

void UpdateRootConfig(const std::function<void(nlohmann::json&)>& fn) {
  sim::SharedJson("config.json").Update(fn);
  Cache& c = C();
  std::lock_guard<std::mutex> g(c.m);
  c.mtimeNs = -1;
}

}  // namespace w32::detail
