#include "w32/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "internal/config.h"
#include "internal/files_internal.h"
#include "internal/pipe_internal.h"
#include "internal/security_internal.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/sim/handles.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {

namespace fs = std::filesystem;

namespace detail {

std::u16string Lenient16(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

fs::path DriveBase(char16_t letter) {
  auto cfg = RootConfig();
  if (auto it = cfg.find("drives"); it != cfg.end() && it->is_object()) {
    std::string key(1, static_cast<char>(letter));
    for (auto d = it->begin(); d != it->end(); ++d) {
      if (d.key().size() == 1 && (d.key()[0] == key[0] || d.key()[0] == key[0] - 'A' + 'a') && d->is_string()) {
        fs::path p = d->get<std::string>();
        return p.is_absolute() ? p : sim::Root() / p;
      }
    }
  }
  if (letter == u'Z') return fs::path("/");
  return sim::Root() / "fs" / std::string(1, static_cast<char>(letter - u'A' + u'a'));
}

namespace {

struct CwdState {
  std::mutex m;
  std::string root;
  std::u16string cwd;  // empty: derive from the process's real folder
};

CwdState& Cwd() {
  static CwdState* c = new CwdState;
  return *c;
}

// Where a process starts when its folder is not on the machine: the system folder, as services
// and the programs they start have it on Windows.
constexpr std::u16string_view kDefaultCurrentDir = u"C:\\Windows\\system32";

// `fromHost`: the process was started from a host folder and set no current directory since (the
// caller then names a host path, so the system folder is not made).
std::u16string CurrentDir(bool* fromHost = nullptr) {
  if (fromHost) *fromHost = false;
  CwdState& c = Cwd();
  std::string root = sim::Root().string();
  {
    std::lock_guard<std::mutex> g(c.m);
    if (c.root == root && !c.cwd.empty()) return c.cwd;
  }
  // A folder inside one of the machine's drive folders (inherited from the parent, or set by a
  // SetCurrentDirectoryW before) is the current directory; a host folder (Z:) is not, so relative
  // paths never leave the machine.
  std::error_code ec;
  fs::path real = fs::current_path(ec);
  if (!ec) {
    std::u16string here = WindowsFromNative(real);
    if (!here.empty() && UpcaseUnit(here[0]) != u'Z') return here;
  }
  if (fromHost) {
    *fromHost = true;
  } else {
    fs::create_directories(MapPath(kDefaultCurrentDir).native, ec);  // always there on Windows
  }
  return std::u16string(kDefaultCurrentDir);
}

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Case-insensitive match of one component inside a native folder.
fs::path MatchComponent(const fs::path& dir, const std::u16string& comp) {
  std::string given = ToUtf8(comp);
  fs::path exact = dir / given;
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return exact;
  fs::path found = exact;
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (EqualsIgnoreCase(Lenient16(name), comp)) matches.push_back(name);
  }
  ::closedir(d);
  if (!matches.empty()) {
    std::sort(matches.begin(), matches.end());  // several case variants: take a fixed one
    found = dir / matches.front();
  }
  return found;
}

}  // namespace

MappedPath MapPath(std::u16string_view input) {
  MappedPath m;
  std::u16string s(input);
  if (s.rfind(u"\\\\?\\", 0) == 0 || s.rfind(u"//?/", 0) == 0) s = s.substr(4);
  std::replace(s.begin(), s.end(), u'/', u'\\');
  if (s.rfind(u"\\\\", 0) == 0) return m;  // UNC: no network here

  // Absolute Windows form.
  std::u16string abs;
  if (s.size() >= 2 && IsLetter(s[0]) && s[1] == u':') {
    abs = std::u16string(1, UpcaseUnit(s[0])) + u":\\" + (s.size() > 2 && s[2] == u'\\' ? s.substr(3) : s.substr(2));
  } else if (!s.empty() && s[0] == u'\\') {
    // Rooted text from a process started in a host folder names a host path (Z:), as the folder
    // it came from did; tests hand such processes their host folders this way.
    bool fromHost = false;
    std::u16string cur = CurrentDir(&fromHost);
    abs = (fromHost ? std::u16string(u"Z:") : cur.substr(0, 2)) + s;
  } else {
    std::u16string cur = CurrentDir();
    if (!cur.empty() && cur.back() != u'\\') cur += u'\\';
    abs = cur + s;
  }
  m.drive = UpcaseUnit(abs[0]);

  // Components, with "." and ".." resolved as Windows does (never above the drive root).
  std::vector<std::u16string> comps;
  std::size_t pos = 3;
  while (pos <= abs.size()) {
    std::size_t next = abs.find(u'\\', pos);
    std::u16string c = abs.substr(pos, next == std::u16string::npos ? std::u16string::npos : next - pos);
    if (c == u"..") {
      if (!comps.empty()) comps.pop_back();
    } else if (!c.empty() && c != u".") {
      comps.push_back(c);
    }
    if (next == std::u16string::npos) break;
    pos = next + 1;
  }
  m.windows = std::u16string(1, m.drive) + u":\\";
  for (std::size_t i = 0; i < comps.size(); ++i) m.windows += (i ? u"\\" : u"") + comps[i];
  m.ok = true;

  if (!comps.empty()) {
    std::u16string last = Upcase(comps.back());
    auto dot = last.find(u'.');
    if (last == u"NUL" || (dot == 3 && last.substr(0, 3) == u"NUL")) {
      m.nul = true;
      m.native = "/dev/null";
      return m;
    }
  }
  fs::path cur = DriveBase(m.drive);
  if (m.drive != u'Z') {
    std::error_code ec;
    fs::create_directories(cur, ec);  // a drive the machine has is always there
  }
  for (const auto& c : comps) cur = MatchComponent(cur, c);
  m.native = cur;
  return m;
}

std::u16string WindowsFromNative(const fs::path& native) {
  fs::path p = native.lexically_normal();
  fs::path fsRoot = (sim::Root() / "fs").lexically_normal();
  auto rel = p.lexically_relative(fsRoot);
  std::string r = rel.string();
  if (!r.empty() && r.rfind("..", 0) != 0 && r != ".") {
    std::string first = *rel.begin();
    if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z') {
      std::u16string out(1, static_cast<char16_t>(first[0] - 'a' + 'A'));
      out += u":\\";
      bool firstComp = true;
      for (auto it = std::next(rel.begin()); it != rel.end(); ++it) {
        if (it->empty()) continue;
        if (!firstComp) out += u"\\";
        out += Lenient16(it->string());
        firstComp = false;
      }
      return out;
    }
  }
  std::u16string out = u"Z:\\";
  bool firstComp = true;
  for (const auto& part : p.relative_path()) {
    if (part.empty()) continue;
    if (!firstComp) out += u"\\";
    out += Lenient16(part.string());
    firstComp = false;
  }
  return out;
}

}  // namespace detail

std::string TextModeBytes(std::string_view text) { return std::string(text); }

fs::path NativePath(std::u16string_view windowsPath) {
  auto m = detail::MapPath(windowsPath);
  return m.native;
}

namespace {

// Win32 codes with their English system texts, as Windows's C++ library reports them.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
    std::string text(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
  }
};

}  // namespace

// Text that is not UTF-8 names no file: it is refused as Windows refuses to make a path of it.
fs::path NativePath(std::string_view windowsPathUtf8) {
  if (windowsPathUtf8.empty()) return NativePath(std::u16string_view());
  const int len = static_cast<int>(windowsPathUtf8.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, windowsPathUtf8.data(), len, nullptr, 0);
  if (n <= 0) {
    static const Win32Category& category = *new Win32Category;
    throw std::system_error(static_cast<int>(ERROR_NO_UNICODE_TRANSLATION), category);
  }
  std::u16string wide(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, windowsPathUtf8.data(), len, wide.data(), n);
  return NativePath(std::u16string_view(wide));
}

namespace {

// --- share modes and in-use marks ------------------------------------------------------------------

struct ShareEntry {
  std::uint64_t id;
  DWORD access;
  DWORD share;
};

struct ShareTable {
  std::mutex m;
  std::uint64_t nextId = 1;
  std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry>> opens;
  std::set<std::string> inUse;  // native paths
};

ShareTable& Shares() {
  static ShareTable* t = new ShareTable;
  return *t;
}

bool WantsRead(DWORD a) { return a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | GENERIC_EXECUTE); }
bool WantsWrite(DWORD a) { return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }
bool WantsDelete(DWORD a) { return a & (DELETE | GENERIC_ALL); }
bool DataAccess(DWORD a) { return WantsRead(a) || WantsWrite(a) || WantsDelete(a); }

bool Conflicts(const ShareEntry& e, DWORD access, DWORD share) {
  if (!DataAccess(access) || !DataAccess(e.access)) return false;
  if (WantsRead(access) && !(e.share & FILE_SHARE_READ)) return true;
  if (WantsWrite(access) && !(e.share & FILE_SHARE_WRITE)) return true;
  if (WantsDelete(access) && !(e.share & FILE_SHARE_DELETE)) return true;
  if (WantsRead(e.access) && !(share & FILE_SHARE_READ)) return true;
  if (WantsWrite(e.access) && !(share & FILE_SHARE_WRITE)) return true;
  if (WantsDelete(e.access) && !(share & FILE_SHARE_DELETE)) return true;
  return false;
}

std::string InUseKey(const fs::path& native) { return native.lexically_normal().string(); }

bool MarkedInUse(const fs::path& native) {
  ShareTable& t = Shares();
  std::lock_guard<std::mutex> g(t.m);
  return t.inUse.count(InUseKey(native)) != 0;
}

// Is the file open by a handle that does not share delete (so it cannot be deleted or renamed)?
bool OpenWithoutDeleteShare(const struct stat& st) {
  ShareTable& t = Shares();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.opens.find({st.st_dev, st.st_ino});
  if (it == t.opens.end()) return false;
  for (const auto& e : it->second)
    if (!(e.share & FILE_SHARE_DELETE)) return true;
  return false;
}

DWORD FromErrno(int e, const fs::path& p) {
  switch (e) {
    case ENOENT: {
      std::error_code ec;
      return fs::is_directory(p.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// --- the sidecar of creation times (Linux keeps no settable birth time) -------------------------------

std::optional<std::string> MetaKey(const fs::path& native) {
  auto rel = native.lexically_normal().lexically_relative(sim::Root().lexically_normal()).string();
  if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0) return std::nullopt;
  return rel;
}

std::uint64_t PlatformFileTime() {
  FILETIME ft = ToFileTime(system_clock::now());
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void RecordCreated(const fs::path& native) {
  auto key = MetaKey(native);
  if (!key) return;
  std::uint64_t now = PlatformFileTime();
  try {
    sim::SharedJson("fs-meta.json").Update([&](nlohmann::json& j) { j["created"][*key] = now; });
  } catch (...) {
  }
}

}  // namespace

namespace detail {

void StoreSecurity(const fs::path& native, const std::string& sddl) {
  auto key = MetaKey(native);
  if (!key) return;
  try {
    sim::SharedJson("fs-meta.json").Update([&](nlohmann::json& j) { j["security"][*key] = sddl; });
  } catch (...) {
  }
}

std::optional<std::string> StoredSecurity(const fs::path& native) {
  auto key = MetaKey(native);
  if (!key) return std::nullopt;
  try {
    auto j = sim::SharedJson("fs-meta.json").Read();
    if (j.contains("security") && j["security"].contains(*key)) return j["security"][*key].get<std::string>();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// Drops the entries of a path and everything below it; with `to`, moves them there.
void MoveMeta(const fs::path& from, const std::optional<fs::path>& to) {
  auto fromKey = MetaKey(from);
  if (!fromKey) return;
  std::optional<std::string> toKey = to ? MetaKey(*to) : std::nullopt;
  auto under = [](const std::string& key, const std::string& top) {
    return key == top || key.rfind(top + "/", 0) == 0;
  };
  try {
    sim::SharedJson("fs-meta.json").Update([&](nlohmann::json& j) {
      for (const char* table : {"created", "security"}) {
        if (!j.contains(table) || !j[table].is_object()) continue;
        auto& entries = j[table];
        if (toKey) {
          // A replaced target loses its own entries first.
          for (auto it = entries.begin(); it != entries.end();)
            if (under(it.key(), *toKey)) it = entries.erase(it);
            else ++it;
        }
        nlohmann::json moved = nlohmann::json::object();
        for (auto it = entries.begin(); it != entries.end();) {
          if (under(it.key(), *fromKey)) {
            if (toKey) moved[*toKey + it.key().substr(fromKey->size())] = it.value();
            it = entries.erase(it);
          } else {
            ++it;
          }
        }
        for (auto& [k, v] : moved.items()) entries[k] = v;
      }
    });
  } catch (...) {
  }
}

// Last-write times follow the platform clock, as the files were written "now".
void TouchWritten(int fd) {
  std::int64_t ticks = system_clock::now().time_since_epoch().count();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ticks / 10'000'000);
  times[1].tv_nsec = static_cast<decltype(times[1].tv_nsec)>((ticks % 10'000'000) * 100);
  ::futimens(fd, times);
}

// --- file objects ---------------------------------------------------------------------------------

struct FileObject : sim::KernelObject {
  int fd = -1;
  DWORD access = 0;
  bool isDir = false;
  // Opened with FILE_FLAG_OPEN_REPARSE_POINT on a symbolic link: the handle is the link itself
  // (an O_PATH descriptor), and nothing reaches its target.
  bool isLink = false;
  bool deleteOnClose = false;
  bool writeThrough = false;
  std::string pathText;  // Windows form, UTF-8, for injection matchers
  fs::path native;
  std::pair<dev_t, ino_t> key{};
  std::uint64_t shareId = 0;

  ~FileObject() override {
    if (shareId) {
      ShareTable& t = Shares();
      std::lock_guard<std::mutex> g(t.m);
      auto it = t.opens.find(key);
      if (it != t.opens.end()) {
        auto& v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const ShareEntry& e) { return e.id == shareId; }), v.end());
        if (v.empty()) t.opens.erase(it);
      }
    }
    if (fd >= 0) ::close(fd);
    if (deleteOnClose) ::unlink(native.c_str());
  }
  const char* Kind() const override { return "File"; }
  int Fd() const override { return fd; }
  std::string Name() const override { return pathText; }

  BOOL Read(void* buf, DWORD n, DWORD* got) override {
    if (got) *got = 0;
    if (isDir) return Fail(ERROR_INVALID_FUNCTION);
    if (isLink) return Fail(ERROR_ACCESS_DENIED);
    if (!WantsRead(access)) return Fail(ERROR_ACCESS_DENIED);
    DWORD total = 0;
    while (total < n) {
      ssize_t r = ::read(fd, static_cast<char*>(buf) + total, n - total);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(FromErrno(errno, native));
      }
      if (r == 0) break;
      total += static_cast<DWORD>(r);
    }
    if (got) *got = total;
    return TRUE;
  }

  BOOL Write(const void* buf, DWORD n, DWORD* put) override {
    if (put) *put = 0;
    if (isDir) return Fail(ERROR_INVALID_FUNCTION);
    if (isLink) return Fail(ERROR_ACCESS_DENIED);
    if (!WantsWrite(access)) return Fail(ERROR_ACCESS_DENIED);
    DWORD total = 0;
    while (total < n) {
      ssize_t w = ::write(fd, static_cast<const char*>(buf) + total, n - total);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (put) *put = total;
        return Fail(FromErrno(errno, native));
      }
      total += static_cast<DWORD>(w);
    }
    if (total) TouchWritten(fd);
    if (writeThrough) ::fdatasync(fd);
    if (put) *put = total;
    return TRUE;
  }
};

std::shared_ptr<FileObject> FileOf(HANDLE h) { return sim::LookupHandleAs<FileObject>(h); }

bool HasWildcard(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

}  // namespace

// --- CreateFile -----------------------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, const SECURITY_ATTRIBUTES*,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string_view name(lpFileName);
  detail::JournalPath(name);
  if (auto code = sim::Injected("CreateFileW", name, dwDesiredAccess, dwCreationDisposition)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string bs(name);
  std::replace(bs.begin(), bs.end(), u'/', u'\\');
  if (bs.rfind(u"\\\\.\\", 0) == 0) {
    DWORD err = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<sim::KernelObject> obj;
    if (Upcase(bs).rfind(u"\\\\.\\PIPE\\", 0) == 0)
      obj = sim::OpenPipe(bs, dwDesiredAccess, err);
    else
      obj = sim::OpenDevice(bs, dwDesiredAccess, err);
    if (!obj) {
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return sim::InsertHandle(std::move(obj));
  }
  if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  auto m = detail::MapPath(name);
  if (!m.ok) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->access = dwDesiredAccess;
  obj->native = m.native;
  obj->pathText = ToUtf8(m.windows);
  obj->writeThrough = (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0;
  obj->deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0 && !m.nul;

  if (m.nul) {
    obj->fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    SetLastError(ERROR_SUCCESS);
    return sim::InsertHandle(std::move(obj));
  }

  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the last component is opened itself, never followed
  // (a dangling one too, so nothing is created at its target).
  const bool noFollow = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  struct stat st {};
  bool exists = (noFollow ? ::lstat(m.native.c_str(), &st) : ::stat(m.native.c_str(), &st)) == 0;
  obj->isLink = noFollow && exists && S_ISLNK(st.st_mode);
  if (!exists) {
    std::error_code ec;
    if (!fs::is_directory(m.native.parent_path(), ec)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (exists && dwCreationDisposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || WantsWrite(dwDesiredAccess) ||
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    obj->isDir = true;
  }
  if (dwCreationDisposition == TRUNCATE_EXISTING && !WantsWrite(dwDesiredAccess)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (DataAccess(dwDesiredAccess) && MarkedInUse(m.native)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }

  ShareTable& t = Shares();
  std::unique_lock<std::mutex> lk(t.m);  // open and register atomically against other opens
  if (exists) {
    auto it = t.opens.find({st.st_dev, st.st_ino});
    if (it != t.opens.end())
      for (const auto& e : it->second)
        if (Conflicts(e, dwDesiredAccess, dwShareMode)) {
          SetLastError(ERROR_SHARING_VIOLATION);
          return INVALID_HANDLE_VALUE;
        }
  }
  int flags = O_CLOEXEC;
  bool r = WantsRead(dwDesiredAccess), w = WantsWrite(dwDesiredAccess);
  if (obj->isLink) {
    flags |= O_PATH | O_NOFOLLOW;
  } else if (obj->isDir) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= (r && w) ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
    if (w && (dwDesiredAccess & FILE_APPEND_DATA) &&
        !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
      flags |= O_APPEND;
    switch (dwCreationDisposition) {
      case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      case OPEN_ALWAYS: flags |= O_CREAT; break;
      case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
      default: break;
    }
    if ((flags & O_TRUNC) && !w) flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (noFollow) flags |= O_NOFOLLOW;
  }
  int fd = ::open(m.native.c_str(), flags, 0644);
  if (fd < 0 && errno == ELOOP && noFollow) {
    // Became a link since the look above: open the link itself.
    obj->isLink = true;
    flags = O_CLOEXEC | O_PATH | O_NOFOLLOW;
    fd = ::open(m.native.c_str(), flags);
  }
  if (fd < 0) {
    DWORD code = errno == EEXIST ? ERROR_FILE_EXISTS : FromErrno(errno, m.native);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  obj->fd = fd;
  struct stat now {};
  ::fstat(fd, &now);
  obj->key = {now.st_dev, now.st_ino};
  obj->shareId = t.nextId++;
  t.opens[obj->key].push_back({obj->shareId, dwDesiredAccess, dwShareMode});
  lk.unlock();
  if (!exists) {
    TouchWritten(fd);
    RecordCreated(m.native);
  } else if (flags & O_TRUNC) {
    TouchWritten(fd);
  }
  bool openedExisting = exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(openedExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return sim::InsertHandle(std::move(obj));
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, const SECURITY_ATTRIBUTES* sa,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string w = detail::Lenient16(lpFileName);
  return CreateFileW(w.c_str(), dwDesiredAccess, dwShareMode, sa, dwCreationDisposition, dwFlagsAndAttributes,
                     hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD got, OVERLAPPED* ov) {
  auto obj = sim::LookupHandle(hFile);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (auto pipe = std::dynamic_pointer_cast<detail::pipes::PipeIo>(obj)) return pipe->ReadAny(lpBuffer, n, got, ov);
  if (ov) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (auto f = std::dynamic_pointer_cast<FileObject>(obj)) {
    if (auto code = sim::Injected("ReadFile", f->pathText, n)) {
      if (got) *got = 0;
      return Fail(*code);
    }
  }
  if (!lpBuffer && n) return Fail(ERROR_INVALID_PARAMETER);
  return obj->Read(lpBuffer, n, got);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD put, OVERLAPPED* ov) {
  auto obj = sim::LookupHandle(hFile);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (auto pipe = std::dynamic_pointer_cast<detail::pipes::PipeIo>(obj)) return pipe->WriteAny(lpBuffer, n, put, ov);
  if (ov) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (auto f = std::dynamic_pointer_cast<FileObject>(obj)) {
    if (auto code = sim::Injected("WriteFile", f->pathText, n)) {
      if (put) *put = 0;
      return Fail(*code);
    }
  }
  if (!lpBuffer && n) return Fail(ERROR_INVALID_PARAMETER);
  return obj->Write(lpBuffer, n, put);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER dist, LARGE_INTEGER* newPos, DWORD method) {
  auto f = FileOf(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  off_t cur = ::lseek(f->fd, 0, SEEK_CUR);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cur : ::lseek(f->fd, 0, SEEK_END);
  if (whence == SEEK_END) ::lseek(f->fd, cur, SEEK_SET);
  if (static_cast<LONGLONG>(base) + dist.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
  off_t r = ::lseek(f->fd, static_cast<off_t>(dist.QuadPart), whence);
  if (r < 0) return Fail(FromErrno(errno, f->native));
  if (newPos) newPos->QuadPart = static_cast<LONGLONG>(r);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* size) {
  auto f = FileOf(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return Fail(FromErrno(errno, f->native));
  size->QuadPart = f->isDir ? 0 : static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto obj = sim::LookupHandle(hFile);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (auto pipe = std::dynamic_pointer_cast<detail::pipes::PipeIo>(obj)) return pipe->Flush();
  auto f = std::dynamic_pointer_cast<FileObject>(obj);
  if (!f) return Fail(ERROR_INVALID_FUNCTION);
  if (!WantsWrite(f->access)) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd) != 0) return Fail(FromErrno(errno, f->native));
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto f = FileOf(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!WantsWrite(f->access)) return Fail(ERROR_ACCESS_DENIED);
  off_t cur = ::lseek(f->fd, 0, SEEK_CUR);
  if (::ftruncate(f->fd, cur) != 0) return Fail(FromErrno(errno, f->native));
  return TRUE;
}

// --- names ------------------------------------------------------------------------------------------

namespace {

bool CopyContents(const fs::path& from, const fs::path& to, bool writeThrough, DWORD& err) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    err = FromErrno(errno, from);
    return false;
  }
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    err = FromErrno(errno, to);
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = FromErrno(errno, from);
      ok = false;
      break;
    }
    if (r == 0) break;
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = FromErrno(errno, to);
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  if (ok) {
    // CopyFile keeps the last-write time.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (writeThrough) ::fsync(out);
  }
  ::close(out);
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR lpExisting, LPCWSTR lpNew, DWORD dwFlags) {
  if (!lpExisting || !lpNew) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("MoveFileExW", lpExisting, lpNew, dwFlags)) return Fail(*code);
  auto src = detail::MapPath(lpExisting);
  auto dst = detail::MapPath(lpNew);
  if (!src.ok || !dst.ok) return Fail(ERROR_BAD_PATHNAME);
  struct stat sst {};
  if (::lstat(src.native.c_str(), &sst) != 0) return Fail(FromErrno(errno, src.native));
  std::error_code ec;
  if (!fs::is_directory(dst.native.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND);
  if (MarkedInUse(src.native) || OpenWithoutDeleteShare(sst)) return Fail(ERROR_SHARING_VIOLATION);

  // The target keeps the case it was given, also when only the case changes.
  fs::path target = dst.native.parent_path() / ToUtf8(dst.windows.substr(dst.windows.rfind(u'\\') + 1));
  struct stat dstSt {};
  bool dstExists = ::lstat(dst.native.c_str(), &dstSt) == 0;
  bool sameFile = dstExists && dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino;
  if (dstExists && !sameFile) {
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(dstSt.st_mode) || S_ISDIR(sst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (MarkedInUse(dst.native)) return Fail(ERROR_SHARING_VIOLATION);
    if (OpenWithoutDeleteShare(dstSt)) return Fail(ERROR_ACCESS_DENIED);
    target = dst.native;
  }
  if (src.drive != dst.drive) {
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(sst.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
    DWORD err = 0;
    if (!CopyContents(src.native, target, (dwFlags & MOVEFILE_WRITE_THROUGH) != 0, err)) return Fail(err);
    ::unlink(src.native.c_str());
    MoveMeta(src.native, target);
    return TRUE;
  }
  if (::rename(src.native.c_str(), target.c_str()) != 0) return Fail(FromErrno(errno, target));
  MoveMeta(src.native, target);
  if (dwFlags & MOVEFILE_WRITE_THROUGH) {
    int d = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  return TRUE;
}

BOOL MoveFileExA(LPCSTR lpExisting, LPCSTR lpNew, DWORD dwFlags) {
  if (!lpExisting || !lpNew) return Fail(ERROR_INVALID_PARAMETER);
  auto a = detail::Lenient16(lpExisting), b = detail::Lenient16(lpNew);
  return MoveFileExW(a.c_str(), b.c_str(), dwFlags);
}

BOOL CopyFileW(LPCWSTR lpExisting, LPCWSTR lpNew, BOOL bFailIfExists) {
  if (!lpExisting || !lpNew) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("CopyFileW", lpExisting, lpNew)) return Fail(*code);
  auto src = detail::MapPath(lpExisting);
  auto dst = detail::MapPath(lpNew);
  if (!src.ok || !dst.ok) return Fail(ERROR_BAD_PATHNAME);
  struct stat sst {};
  if (::stat(src.native.c_str(), &sst) != 0) return Fail(FromErrno(errno, src.native));
  if (S_ISDIR(sst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  std::error_code ec;
  if (!fs::is_directory(dst.native.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat dstSt {};
  bool dstExists = ::stat(dst.native.c_str(), &dstSt) == 0;
  if (dstExists && bFailIfExists) return Fail(ERROR_FILE_EXISTS);
  if (dstExists && S_ISDIR(dstSt.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (dstExists && dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) return Fail(ERROR_SHARING_VIOLATION);
  if (MarkedInUse(src.native) || MarkedInUse(dst.native)) return Fail(ERROR_SHARING_VIOLATION);
  {
    ShareTable& t = Shares();
    std::lock_guard<std::mutex> g(t.m);
    // Reading the source needs read sharing from its open handles; the target is opened for writing.
    if (auto it = t.opens.find({sst.st_dev, sst.st_ino}); it != t.opens.end())
      for (const auto& e : it->second)
        if (Conflicts(e, GENERIC_READ, FILE_SHARE_READ)) return Fail(ERROR_SHARING_VIOLATION);
    if (dstExists)
      if (auto it = t.opens.find({dstSt.st_dev, dstSt.st_ino}); it != t.opens.end())
        for (const auto& e : it->second)
          if (Conflicts(e, GENERIC_WRITE, 0)) return Fail(ERROR_SHARING_VIOLATION);
  }
  DWORD err = 0;
  if (!CopyContents(src.native, dst.native, false, err)) return Fail(err);
  if (!dstExists) RecordCreated(dst.native);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("DeleteFileW", lpFileName)) return Fail(*code);
  auto m = detail::MapPath(lpFileName);
  if (!m.ok) return Fail(ERROR_BAD_PATHNAME);
  struct stat st {};
  if (::lstat(m.native.c_str(), &st) != 0) return Fail(FromErrno(errno, m.native));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (!(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);  // FILE_ATTRIBUTE_READONLY
  if (MarkedInUse(m.native) || OpenWithoutDeleteShare(st)) return Fail(ERROR_SHARING_VIOLATION);
  if (::unlink(m.native.c_str()) != 0) return Fail(FromErrno(errno, m.native));
  MoveMeta(m.native, std::nullopt);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
  auto w = detail::Lenient16(lpFileName);
  return DeleteFileW(w.c_str());
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, const SECURITY_ATTRIBUTES* sa) {
  if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("CreateDirectoryW", lpPathName)) return Fail(*code);
  auto m = detail::MapPath(lpPathName);
  if (!m.ok) return Fail(ERROR_BAD_PATHNAME);
  if (m.windows.size() <= 3) return Fail(ERROR_ACCESS_DENIED);  // a drive root
  // The folder's own DACL, when one is given; without it the folder inherits.
  std::optional<std::string> dacl;
  if (sa && sa->lpSecurityDescriptor) {
    auto d = detail::ReadDescriptorDacl(sa->lpSecurityDescriptor);
    if (!d) return Fail(ERROR_INVALID_SECURITY_DESCR);
    if (*d) dacl = detail::DaclToSddl(**d);
  }
  if (::mkdir(m.native.c_str(), 0755) != 0) return Fail(FromErrno(errno, m.native));
  RecordCreated(m.native);
  if (dacl) detail::StoreSecurity(m.native, *dacl);
  return TRUE;
}

DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID, PSID, PACL pDacl, PACL) {
  if (auto code = sim::Injected("SetNamedSecurityInfoW", pObjectName)) return *code;
  constexpr SECURITY_INFORMATION kModelled =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (!pObjectName || ObjectType != SE_FILE_OBJECT || !(SecurityInfo & DACL_SECURITY_INFORMATION) ||
      (SecurityInfo & ~kModelled) ||
      ((SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) && (SecurityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION)))
    return ERROR_INVALID_PARAMETER;
  auto m = detail::MapPath(pObjectName);
  if (!m.ok) return ERROR_BAD_PATHNAME;
  struct stat st {};
  if (::stat(m.native.c_str(), &st) != 0) return FromErrno(errno, m.native);
  auto d = detail::ReadAcl(pDacl, 0);
  if (!d) return ERROR_INVALID_ACL;
  bool isProtected = false;
  if (SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) {
    isProtected = true;
  } else if (!(SecurityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION)) {
    if (auto old = detail::StoredSecurity(m.native))
      if (auto parsed = detail::ParseDaclSddl(*old)) isProtected = parsed->control & SE_DACL_PROTECTED;
  }
  if (isProtected) d->control |= SE_DACL_PROTECTED;
  detail::StoreSecurity(m.native, detail::DaclToSddl(*d));
  return ERROR_SUCCESS;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("RemoveDirectoryW", lpPathName)) return Fail(*code);
  auto m = detail::MapPath(lpPathName);
  if (!m.ok) return Fail(ERROR_BAD_PATHNAME);
  struct stat st {};
  if (::lstat(m.native.c_str(), &st) != 0) return Fail(FromErrno(errno, m.native));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::rmdir(m.native.c_str()) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : FromErrno(errno, m.native));
  MoveMeta(m.native, std::nullopt);
  return TRUE;
}

namespace {

DWORD AttributesOf(const struct stat& st) {
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (auto code = sim::Injected("GetFileAttributesW", lpFileName)) {
    SetLastError(*code);
    return INVALID_FILE_ATTRIBUTES;
  }
  auto m = detail::MapPath(lpFileName);
  if (!m.ok) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat link {};
  if (::lstat(m.native.c_str(), &link) != 0) {
    SetLastError(FromErrno(errno, m.native));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!S_ISLNK(link.st_mode)) return AttributesOf(link);
  struct stat st {};
  if (::stat(m.native.c_str(), &st) != 0) return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  return AttributesOf(st) | FILE_ATTRIBUTE_REPARSE_POINT;
}

BOOL PathFileExistsW(LPCWSTR pszPath) {
  if (!pszPath) return FALSE;
  detail::JournalPath(pszPath);
  return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

// --- find -------------------------------------------------------------------------------------------

namespace {

bool WildMatch(std::u16string_view pat, std::u16string_view name) {
  std::size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == u'?' || UpcaseUnit(pat[p]) == UpcaseUnit(name[n]))) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == u'*') ++p;
  return p == pat.size();
}

std::optional<FILETIME> SidecarCreationTime(const fs::path& native) {
  auto rel = native.lexically_normal().lexically_relative(sim::Root().lexically_normal()).string();
  if (rel.empty() || rel.rfind("..", 0) == 0) return std::nullopt;
  sim::SharedJson meta("fs-meta.json");
  auto j = meta.Read();
  auto it = j.find("created");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  auto e = it->find(rel);
  if (e == it->end() || !e->is_number_unsigned()) return std::nullopt;
  std::uint64_t v = e->get<std::uint64_t>();
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

FILETIME FromTimespec(const timespec& ts) {
  std::int64_t ticks = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000LL + ts.tv_nsec / 100;
  return ToFileTime(system_clock::time_point(system_clock::duration(ticks)));
}

struct FindEntry {
  WIN32_FIND_DATAW data;
};

std::atomic<int> g_liveFinds{0};

struct FindObject : sim::KernelObject {
  std::vector<FindEntry> entries;
  std::size_t next = 0;
  FindObject() { ++g_liveFinds; }
  ~FindObject() override { --g_liveFinds; }
  const char* Kind() const override { return "Find"; }
};

bool FillFind(const fs::path& native, const std::u16string& name, WIN32_FIND_DATAW& d) {
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return false;
  d = WIN32_FIND_DATAW{};
  d.dwFileAttributes = AttributesOf(st);
  d.ftLastWriteTime = FromTimespec(st.st_mtim);
  d.ftLastAccessTime = FromTimespec(st.st_atim);
  auto created = SidecarCreationTime(native);
  d.ftCreationTime = created ? *created : FromTimespec(st.st_mtim);
  std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
  std::copy_n(name.data(), n, d.cFileName);
  d.cFileName[n] = 0;
  return true;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* data) {
  if (!lpFileName || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  detail::JournalPath(lpFileName);
  if (auto code = sim::Injected("FindFirstFileW", lpFileName)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string spec(lpFileName);
  std::replace(spec.begin(), spec.end(), u'/', u'\\');
  auto slash = spec.rfind(u'\\');
  std::u16string dirPart = slash == std::u16string::npos ? std::u16string(u".") : spec.substr(0, slash + 1);
  std::u16string pattern = slash == std::u16string::npos ? spec : spec.substr(slash + 1);
  if (dirPart.size() == 2 && dirPart[1] == u':') dirPart += u"\\";
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (pattern == u"*.*") pattern = u"*";
  auto dir = detail::MapPath(dirPart);
  if (!dir.ok) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  std::error_code ec;
  if (!fs::is_directory(dir.native, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  std::vector<std::pair<std::u16string, fs::path>> names;
  bool atRoot = dir.windows.size() <= 3;
  if (!atRoot) {
    for (const char16_t* dot : {u".", u".."})
      if (WildMatch(pattern, dot)) {
        FindEntry e;
        if (FillFind(dot[1] ? dir.native.parent_path() : dir.native, dot, e.data)) find->entries.push_back(e);
      }
  }
  if (DIR* d = ::opendir(dir.native.c_str())) {
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n == "." || n == "..") continue;
      std::u16string w = detail::Lenient16(n);
      if (HasWildcard(pattern) ? WildMatch(pattern, w) : EqualsIgnoreCase(pattern, w))
        names.emplace_back(w, dir.native / n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    int c = CompareIgnoreCase(a.first, b.first);
    return c != 0 ? c < 0 : a.first < b.first;
  });
  for (const auto& [w, p] : names) {
    FindEntry e;
    if (FillFind(p, w, e.data)) find->entries.push_back(e);
  }
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = find->entries[0].data;
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return sim::InsertHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* data) {
  auto f = sim::LookupHandleAs<FindObject>(hFindFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  if (f->next >= f->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = f->entries[f->next++].data;
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  if (!sim::LookupHandleAs<FindObject>(hFindFile)) return Fail(ERROR_INVALID_HANDLE);
  sim::RemoveHandle(hFindFile);
  return TRUE;
}

// --- current directory ----------------------------------------------------------------------------

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::u16string cur = detail::CurrentDir();
  if (nBufferLength <= cur.size() || !lpBuffer) return static_cast<DWORD>(cur.size() + 1);
  std::copy(cur.begin(), cur.end(), lpBuffer);
  lpBuffer[cur.size()] = 0;
  return static_cast<DWORD>(cur.size());
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
  auto m = detail::MapPath(lpPathName);
  if (!m.ok || m.nul) return Fail(ERROR_INVALID_NAME);
  struct stat st {};
  if (::stat(m.native.c_str(), &st) != 0) return Fail(FromErrno(errno, m.native));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::chdir(m.native.c_str()) != 0) return Fail(FromErrno(errno, m.native));
  auto& c = detail::Cwd();
  std::lock_guard<std::mutex> g(c.m);
  c.root = sim::Root().string();
  c.cwd = m.windows;
  return TRUE;
}

// --- shell path helpers and debug output ----------------------------------------------------------

BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
  if (!pszPath) return FALSE;
  std::u16string_view p(pszPath);
  // Keep a drive root ("C:\") or a leading "\" / "\\" whole.
  std::size_t keep = 0;
  if (p.size() >= 2 && p[1] == u':') keep = (p.size() >= 3 && p[2] == u'\\') ? 3 : 2;
  else if (p.rfind(u"\\\\", 0) == 0) keep = 2;
  else if (!p.empty() && p[0] == u'\\') keep = 1;
  std::size_t cut = p.rfind(u'\\');
  std::size_t end = (cut == std::u16string_view::npos || cut < keep) ? keep : cut;
  if (end >= p.size()) return FALSE;
  pszPath[end] = 0;
  return TRUE;
}

namespace {
std::mutex g_journalMutex;
bool g_journalOn = false;
std::vector<std::u16string>& Journal() {
  static auto* v = new std::vector<std::u16string>;
  return *v;
}
}  // namespace

void detail::JournalPath(std::u16string_view windowsPath) {
  std::lock_guard<std::mutex> g(g_journalMutex);
  if (g_journalOn) Journal().emplace_back(windowsPath);
}

void detail::SetPathJournal(bool on) {
  std::lock_guard<std::mutex> g(g_journalMutex);
  g_journalOn = on;
  Journal().clear();
}

std::vector<std::u16string> detail::JournaledPaths() {
  std::lock_guard<std::mutex> g(g_journalMutex);
  return Journal();
}

int detail::LiveFindHandles() { return g_liveFinds.load(); }

namespace {
std::mutex g_debugMutex;
std::vector<std::string>& DebugLines() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

// A debugger of the machine sees every process's strings: each one also goes to
// `debug/<pid>.log` of the root, ended by a NUL.
void AppendToRootDebugLog(const std::string& s) {
  std::error_code ec;
  const fs::path folder = sim::Root() / "debug";
  fs::create_directories(folder, ec);
  const fs::path file = folder / (std::to_string(::getpid()) + ".log");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string record = s;
  record.push_back('\0');
  [[maybe_unused]] auto n = ::write(fd, record.data(), record.size());
  ::close(fd);
}

}  // namespace

void OutputDebugStringA(LPCSTR lpOutputString) {
  std::string s = lpOutputString ? lpOutputString : "";
  std::lock_guard<std::mutex> g(g_debugMutex);
  AppendToRootDebugLog(s);
  DebugLines().push_back(std::move(s));
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
  std::string s = lpOutputString ? ToUtf8(lpOutputString) : std::string();
  std::lock_guard<std::mutex> g(g_debugMutex);
  AppendToRootDebugLog(s);
  DebugLines().push_back(std::move(s));
}

namespace detail {

std::vector<std::string> DebugOutputOf(DWORD pid) {
  std::vector<std::string> out;
  std::ifstream in(sim::Root() / "debug" / (std::to_string(pid) + ".log"), std::ios::binary);
  std::string record;
  while (std::getline(in, record, '\0')) out.push_back(record);
  return out;
}

std::vector<std::string> TakeDebugOutput() {
  std::lock_guard<std::mutex> g(g_debugMutex);
  std::vector<std::string> out;
  out.swap(DebugLines());
  return out;
}

void SetInUse(const fs::path& native, bool inUse) {
  ShareTable& t = Shares();
  std::lock_guard<std::mutex> g(t.m);
  if (inUse)
    t.inUse.insert(InUseKey(native));
  else
    t.inUse.erase(InUseKey(native));
}

}  // namespace detail

}  // namespace w32
