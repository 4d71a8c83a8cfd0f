#include "w32/environment.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "internal/config.h"
#include "internal/files_internal.h"
#include "w32/errors.h"
#include "w32/sim/identity.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

extern char** environ;

namespace w32 {

namespace {

constexpr char16_t kDefaultPath[] =
    u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\";
constexpr char16_t kDefaultPathExt[] = u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

struct Override {
  std::u16string name;                 // as last set
  std::optional<std::u16string> value;  // nullopt: deleted
};

std::mutex g_mutex;
std::map<std::u16string, Override>& Overrides() {
  static auto* m = new std::map<std::u16string, Override>;
  return *m;
}

std::u16string ConfigText(const nlohmann::json& cfg, const char* key, std::u16string_view fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return std::u16string(fallback);
  if (it->is_string()) return detail::Lenient16(it->get<std::string>());
  if (it->is_array()) {
    std::u16string out;
    for (const auto& e : *it)
      if (e.is_string()) {
        if (!out.empty()) out += u';';
        out += detail::Lenient16(e.get<std::string>());
      }
    return out;
  }
  return std::u16string(fallback);
}

// The variables the machine defines, by upper-cased name.
std::map<std::u16string, std::pair<std::u16string, std::u16string>> ModelledFor(const std::string& sid) {
  auto cfg = detail::RootConfig();
  std::u16string profile = detail::ProfileFolderOf(sid);
  std::u16string user = detail::Lenient16(sim::UserNameOfSid(sid));
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> m;
  auto put = [&](const std::u16string& name, const std::u16string& value) {
    std::u16string key = Upcase(name);
    m[key] = {name, value};
  };
  put(u"Path", ConfigText(cfg, "path", kDefaultPath));
  put(u"PATHEXT", ConfigText(cfg, "pathext", kDefaultPathExt));
  put(u"USERNAME", user);
  put(u"USERPROFILE", profile);
  put(u"HOMEDRIVE", u"C:");
  put(u"HOMEPATH", profile.size() > 2 ? profile.substr(2) : u"\\");
  put(u"APPDATA", profile + u"\\AppData\\Roaming");
  put(u"LOCALAPPDATA", profile + u"\\AppData\\Local");
  put(u"TEMP", profile + u"\\AppData\\Local\\Temp");
  put(u"TMP", profile + u"\\AppData\\Local\\Temp");
  put(u"ProgramData", u"C:\\ProgramData");
  put(u"ALLUSERSPROFILE", u"C:\\ProgramData");
  put(u"ProgramFiles", u"C:\\Program Files");
  put(u"ProgramFiles(x86)", u"C:\\Program Files (x86)");
  put(u"SystemDrive", u"C:");
  put(u"SystemRoot", u"C:\\Windows");
  put(u"windir", u"C:\\Windows");
  if (auto it = cfg.find("environment"); it != cfg.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_string()) put(detail::Lenient16(e.key()), detail::Lenient16(e->get<std::string>()));
  return m;
}

std::map<std::u16string, std::pair<std::u16string, std::u16string>> Modelled() {
  return ModelledFor(sim::CurrentUserSid());
}

std::optional<std::u16string> Lookup(std::u16string_view name) {
  std::u16string key = Upcase(name);
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto& o = Overrides();
    if (auto it = o.find(key); it != o.end()) return it->second.value;
  }
  std::string k8 = ToUtf8(key);
  if (const char* v = std::getenv(("W32ENV_" + k8).c_str())) return detail::Lenient16(v);
  auto modelled = Modelled();
  if (auto it = modelled.find(key); it != modelled.end()) return it->second.second;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    std::string n(*e, static_cast<std::size_t>(eq - *e));
    if (n.rfind("W32ENV_", 0) == 0) continue;
    if (EqualsIgnoreCase(detail::Lenient16(n), key)) return detail::Lenient16(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto v = Lookup(lpName);
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (!lpBuffer || nSize <= v->size()) return static_cast<DWORD>(v->size() + 1);
  std::copy(v->begin(), v->end(), lpBuffer);
  lpBuffer[v->size()] = 0;
  if (v->empty()) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(v->size());
}

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto v = Lookup(detail::Lenient16(lpName));
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string s = ToUtf8(*v);
  if (!lpBuffer || nSize <= s.size()) return static_cast<DWORD>(s.size() + 1);
  std::memcpy(lpBuffer, s.data(), s.size());
  lpBuffer[s.size()] = 0;
  if (s.empty()) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!lpName || !*lpName || std::u16string_view(lpName).find(u'=') != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string key = Upcase(lpName);
  std::optional<std::u16string> value;
  if (lpValue) value = std::u16string(lpValue);
  {
    std::lock_guard<std::mutex> g(g_mutex);
    Overrides()[key] = Override{lpName, value};
  }
  // Mirror into the real environment so children started by the process see it too; the Windows-only
  // value of a machine variable (PATH …) travels as W32ENV_<NAME> so the Linux one stays usable.
  std::string k8 = ToUtf8(key);
  bool machine = Modelled().count(key) != 0;
  std::string realName = machine ? "W32ENV_" + k8 : ToUtf8(lpName);
  sim::SetEnvironment(realName.c_str(), value ? ToUtf8(*value).c_str() : nullptr);
  return TRUE;
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string n = detail::Lenient16(lpName);
  if (!lpValue) return SetEnvironmentVariableW(n.c_str(), nullptr);
  std::u16string v = detail::Lenient16(lpValue);
  return SetEnvironmentVariableW(n.c_str(), v.c_str());
}

namespace detail {

void ClearEnvironmentOverrides() {
  std::lock_guard<std::mutex> g(g_mutex);
  for (auto& [k, o] : Overrides()) {
    ::unsetenv(("W32ENV_" + ToUtf8(k)).c_str());
  }
  Overrides().clear();
}

}  // namespace detail

namespace sim {

std::vector<std::pair<std::u16string, std::u16string>> EnvironmentView() {
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> all;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    std::u16string n = detail::Lenient16(std::string_view(*e, static_cast<std::size_t>(eq - *e)));
    if (n.rfind(u"W32ENV_", 0) == 0) continue;
    all[Upcase(n)] = {n, detail::Lenient16(eq + 1)};
  }
  for (auto& [k, v] : Modelled()) all[k] = v;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || std::strncmp(*e, "W32ENV_", 7) != 0) continue;
    std::u16string k = detail::Lenient16(std::string_view(*e + 7, static_cast<std::size_t>(eq - *e - 7)));
    auto& slot = all[Upcase(k)];
    if (slot.first.empty()) slot.first = k;
    slot.second = detail::Lenient16(eq + 1);
  }
  {
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto& [k, o] : Overrides()) {
      if (o.value)
        all[k] = {o.name, *o.value};
      else
        all.erase(k);
    }
  }
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (auto& [k, v] : all) out.push_back(v);
  return out;
}

}  // namespace sim

namespace detail {

std::vector<std::pair<std::u16string, std::u16string>> EnvironmentOfUser(const std::string& sid, bool inherit) {
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> all;
  if (inherit)
    for (auto& v : sim::EnvironmentView()) all[Upcase(v.first)] = v;
  for (auto& [k, v] : ModelledFor(sid)) all[k] = v;
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (auto& [k, v] : all) out.push_back(v);
  return out;
}

}  // namespace detail

}  // namespace w32
