#include "w32/sim/proc.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "w32/clock.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32::sim {

namespace fs = std::filesystem;
using nlohmann::json;

json TokenState::ToJson() const {
  return json{{"user", user}, {"integrity", integrity}, {"elevated", elevated}, {"session", session}};
}

TokenState TokenState::FromJson(const json& j) {
  TokenState t;
  if (!j.is_object()) return t;
  t.user = j.value("user", t.user);
  t.integrity = j.value("integrity", t.integrity);
  t.elevated = j.value("elevated", t.elevated);
  t.session = j.value("session", t.session);
  return t;
}

ConsoleState Console() {
  SharedJson doc("session.json");
  json j = doc.Read();
  ConsoleState c;
  if (j.contains("session")) c.session = j["session"].get<DWORD>();
  if (j.contains("user")) c.user = j["user"].is_string() ? j["user"].get<std::string>() : std::string();
  return c;
}

void SetConsole(const ConsoleState& state) {
  SharedJson doc("session.json");
  doc.Update([&](json& j) {
    j["session"] = state.session;
    j["user"] = state.user;
  });
}

TokenState DefaultToken() {
  ConsoleState c = Console();
  TokenState t;
  if (!c.user.empty()) t.user = c.user;
  t.session = c.session == 0xFFFFFFFFu ? 1 : c.session;
  return t;
}

namespace {

// Fields after the ")" that closes the command name; field 3 (state) is index 0.
std::vector<std::string> StatFields(int pid) {
  std::string all = LinuxProcFile(pid, "stat").value_or(std::string());
  std::vector<std::string> out;
  auto close = all.rfind(')');
  if (close == std::string::npos) return out;
  // Split by hand: every process-record read parses this line, and a string stream costs more
  // than the read of the file.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  out.reserve(52);
  for (std::size_t at = all.find_first_not_of(kSpace, close + 1); at != std::string::npos;) {
    const std::size_t end = all.find_first_of(kSpace, at);
    out.emplace_back(all, at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? end : all.find_first_not_of(kSpace, end);
  }
  return out;
}

fs::path RecordPath(DWORD pid) { return fs::path("proc") / (std::to_string(pid) + ".json"); }

}  // namespace

std::optional<std::string> LinuxProcFile(int pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd);
      // A process reaped after the open fails the read with ESRCH: it is gone.
      if (n < 0) return std::nullopt;
      return out;
    }
  }
}

std::uint64_t LinuxStartTicks(int pid) {
  auto f = StatFields(pid);
  return f.size() > 19 ? std::strtoull(f[19].c_str(), nullptr, 10) : 0;
}

bool LinuxZombie(int pid) {
  auto f = StatFields(pid);
  return !f.empty() && (f[0] == "Z" || f[0] == "X");
}

bool LinuxLive(int pid) {
  auto f = StatFields(pid);
  return f.size() > 19 && f[0] != "Z" && f[0] != "X";
}

std::optional<int> LinuxZombieStatus(int pid) {
  auto f = StatFields(pid);
  if (f.size() > 49 && (f[0] == "Z" || f[0] == "X")) {
    int raw = std::atoi(f[49].c_str());
    if ((raw & 0x7F) == 0) return (raw >> 8) & 0xFF;
    return std::nullopt;  // died of a signal
  }
  return std::nullopt;
}

namespace {

// Every OpenProcess reads two records: each record file keeps one document for the process (as
// the window table does per root), whose change counter tells an unchanged file from one to parse.
SharedJson& RecordDocument(const fs::path& relative, const fs::path& full) {
  static std::mutex m;
  static auto* docs = new std::map<fs::path, std::unique_ptr<SharedJson>>;
  std::lock_guard<std::mutex> g(m);
  auto& doc = (*docs)[full];
  if (!doc) doc = std::make_unique<SharedJson>(relative);
  return *doc;
}

}  // namespace

namespace {

std::optional<json> RecordFile(DWORD pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  const fs::path relative = RecordPath(pid), full = Root() / relative;
  if (!fs::exists(full, ec)) return std::nullopt;
  // A reclaimed record's change counter is removed with it: a later record on the pid has a new
  // counter file, which the document kept for the old one would never see change.
  struct stat gen {};
  fs::path genPath = full;
  genPath += ".gen";
  const bool hasGen = ::stat(genPath.c_str(), &gen) == 0;
  fs::path key = full;
  if (hasGen) key += "#" + std::to_string(gen.st_ino);
  json j = RecordDocument(relative, key).Read();
  if (!j.contains("pid")) return std::nullopt;
  return j;
}

}  // namespace

std::optional<json> ReadProcessRecord(DWORD pid) {
  auto j = RecordFile(pid);
  if (!j) return std::nullopt;
  std::uint64_t now = LinuxStartTicks(static_cast<int>(pid));
  std::uint64_t then = j->value("startTicks", std::uint64_t{0});
  // A record whose pid was taken by another process is stale.
  if (now != 0 && then != 0 && now != then) return std::nullopt;
  return j;
}

std::optional<json> ReadProcessRecord(DWORD pid, std::uint64_t startTicks) {
  auto j = RecordFile(pid);
  if (!j) return std::nullopt;
  std::uint64_t then = j->value("startTicks", std::uint64_t{0});
  if (then != 0 && then != startTicks) return std::nullopt;
  return j;
}

void UpdateProcessRecord(DWORD pid, const std::function<void(json&)>& fn) {
  SharedJson doc(RecordPath(pid));
  doc.Update(fn);
}

std::vector<DWORD> LiveRecordedPids() {
  std::vector<DWORD> out;
  std::error_code ec;
  fs::path dir = Root() / "proc";
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), ::isdigit)) continue;
    DWORD pid = static_cast<DWORD>(std::strtoul(stem.c_str(), nullptr, 10));
    if (!LinuxLive(static_cast<int>(pid))) continue;
    if (ReadProcessRecord(pid)) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

fs::path HolderMark(DWORD pid, DWORD holder) {
  return Root() / "proc" / (std::to_string(pid) + ".by." + std::to_string(holder));
}

bool Running(DWORD pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return LinuxLive(static_cast<int>(pid));
}

}  // namespace

void HoldProcessRecord(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  std::error_code ec;
  fs::create_directories(Root() / "proc", ec);
  const int fd = ::open(HolderMark(pid, static_cast<DWORD>(::getpid())).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void ReleaseProcessRecord(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  std::error_code ec;
  fs::remove(HolderMark(pid, static_cast<DWORD>(::getpid())), ec);
}

namespace {

void ReclaimRecord(DWORD pid, std::uint64_t startTicks, int depth) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  const fs::path dir = Root() / "proc";
  std::error_code ec;
  // Its ended children whose parent it was go with it when nothing else holds them.
  if (depth < 8) {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
      const std::string stem = name.substr(0, name.size() - 5);
      if (stem.empty() || !std::all_of(stem.begin(), stem.end(), ::isdigit)) continue;
      const DWORD child = static_cast<DWORD>(std::strtoul(stem.c_str(), nullptr, 10));
      if (child == pid) continue;
      auto j = RecordFile(child);
      if (!j || j->value("parent", DWORD{0}) != pid) continue;
      const std::uint64_t ticks = j->value("startTicks", std::uint64_t{0});
      const std::uint64_t now = LinuxStartTicks(static_cast<int>(child));
      if (now != 0 && now == ticks && Running(child)) continue;
      ReclaimRecord(child, ticks, depth + 1);
    }
  }
  std::uint64_t parent = 0;
  if (auto j = RecordFile(pid)) {
    const std::uint64_t then = j->value("startTicks", std::uint64_t{0});
    if (startTicks != 0 && then != 0 && then != startTicks) return;
    parent = j->value("parent", DWORD{0});
  }
  const std::string stem = std::to_string(pid);
  fs::remove(dir / (stem + ".sock"), ec);
  // Holders that are gone hold nothing; a live one keeps the record for its object.
  const std::string marks = stem + ".by.";
  bool held = false;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(marks, 0) != 0) continue;
    const DWORD holder = static_cast<DWORD>(std::strtoul(name.c_str() + marks.size(), nullptr, 10));
    std::error_code rc;
    if (holder != 0 && Running(holder))
      held = true;
    else
      fs::remove(it->path(), rc);
  }
  if (held) return;
  // A live parent may still ask how its child ended (the control side's journals and tests read the
  // record after the handles are closed): the record goes with the parent.
  if (parent != 0 && parent != pid && Running(static_cast<DWORD>(parent))) return;
  // Readers that keep the document see its counter move before the files go.
  const fs::path record = dir / (stem + ".json");
  fs::path gen = record, lock = record;
  gen += ".gen";
  lock += ".lock";
  const int fd = ::open(gen.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct stat st {};
    if (p != MAP_FAILED && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)))
      std::atomic_ref<std::uint64_t>(*static_cast<std::uint64_t*>(p)).fetch_add(1, std::memory_order_acq_rel);
    if (p != MAP_FAILED) ::munmap(p, sizeof(std::uint64_t));
    ::close(fd);
  }
  fs::remove(record, ec);
  fs::remove(gen, ec);
  fs::remove(lock, ec);
}

}  // namespace

void ReclaimProcessRecord(DWORD pid, std::uint64_t startTicks) { ReclaimRecord(pid, startTicks, 0); }

namespace {

std::string SelfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}

std::mutex gSelfMutex;
std::string& gSelfRoot = *new std::string;  // the root our record was last checked in

}  // namespace

json SelfRecord() {
  DWORD pid = static_cast<DWORD>(::getpid());
  std::lock_guard<std::mutex> lock(gSelfMutex);
  std::string root = Root().string();
  if (gSelfRoot == root) {
    if (auto r = ReadProcessRecord(pid)) return *r;
  }
  if (auto r = ReadProcessRecord(pid)) {
    gSelfRoot = root;
    return *r;
  }
  // Started by something that knows nothing of the layer: describe ourselves.
  std::u16string cmd = GetCommandLineW();
  DWORD ppid = static_cast<DWORD>(::getppid());
  TokenState token = ReadProcessRecord(ppid) ? ProcessToken(ppid) : DefaultToken();
  json rec{{"pid", pid},
           {"startTicks", LinuxStartTicks(static_cast<int>(pid))},
           {"image", Narrow(WindowsPathOf(SelfExe()))},
           {"native", SelfExe()},
           {"commandLine", Narrow(cmd)},
           {"parent", ReadProcessRecord(ppid) ? ppid : 0},
           {"token", token.ToJson()},
           {"startTime", system_clock::now().time_since_epoch().count()},
           {"flags", 0}};
  UpdateProcessRecord(pid, [&](json& j) {
    for (auto& [k, v] : rec.items()) j[k] = v;
  });
  gSelfRoot = root;
  return rec;
}

TokenState CurrentToken() { return TokenState::FromJson(SelfRecord().value("token", json::object())); }

TokenState ProcessToken(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return CurrentToken();
  auto r = ReadProcessRecord(pid);
  if (!r || !r->contains("token")) return DefaultToken();
  return TokenState::FromJson((*r)["token"]);
}

std::optional<DWORD> ParentOf(DWORD pid) {
  auto r = ReadProcessRecord(pid);
  if (!r) return std::nullopt;
  DWORD p = r->value("parent", DWORD{0});
  if (p == 0) return std::nullopt;
  return p;
}

std::u16string WindowsPathOf(const std::string& nativePath) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(nativePath), ec);
  if (ec) p = nativePath;
  fs::path drives = fs::weakly_canonical(Root() / "fs", ec);
  std::string ps = p.string(), ds = drives.string() + "/";
  std::string out;
  if (ps.rfind(ds, 0) == 0) {
    std::string rest = ps.substr(ds.size());
    auto slash = rest.find('/');
    std::string drive = rest.substr(0, slash);
    if (drive.size() == 1) {
      out = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":\\";
      if (slash != std::string::npos) out += rest.substr(slash + 1);
    }
  }
  if (out.empty()) out = "Z:" + ps;
  std::replace(out.begin(), out.end(), '/', '\\');
  return Widen(out);
}

std::u16string Widen(std::string_view s) { return ToUtf16Lenient(s); }

std::string Narrow(std::u16string_view s) { return ToUtf8(s); }

}  // namespace w32::sim
