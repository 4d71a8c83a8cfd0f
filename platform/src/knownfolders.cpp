#include "w32/knownfolders.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/config.h"
#include "internal/files_internal.h"
#include "w32/environment.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/sim/identity.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"

namespace w32 {

namespace detail {

std::string GuidText(const GUID& g) {
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::u16string ProfileFolder() { return ProfileFolderOf(sim::CurrentUserSid()); }

std::u16string ProfileFolderOf(const std::string& sid) {
  if (sid == "S-1-5-18") return u"C:\\Windows\\system32\\config\\systemprofile";
  return u"C:\\Users\\" + Lenient16(sim::UserNameOfSid(sid));
}

bool KnownFolderPath(const GUID& id, std::u16string& out) {
  auto cfg = RootConfig();
  if (auto it = cfg.find("knownFolders"); it != cfg.end() && it->is_object()) {
    std::string key = GuidText(id);
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_string() && EqualsIgnoreCase(Lenient16(e.key()), Lenient16(key))) {
        out = Lenient16(e->get<std::string>());
        return true;
      }
  }
  std::u16string profile = ProfileFolder();
  if (id == FOLDERID_LocalAppData) out = profile + u"\\AppData\\Local";
  else if (id == FOLDERID_LocalAppDataLow) out = profile + u"\\AppData\\LocalLow";
  else if (id == FOLDERID_RoamingAppData) out = profile + u"\\AppData\\Roaming";
  else if (id == FOLDERID_ProgramData) out = u"C:\\ProgramData";
  else if (id == FOLDERID_ProgramFiles) out = u"C:\\Program Files";
  else return false;
  return true;
}

}  // namespace detail

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE, LPWSTR* ppszPath) {
  if (!ppszPath) return E_INVALIDARG;
  *ppszPath = nullptr;
  if (auto code = sim::Injected("SHGetKnownFolderPath", detail::GuidText(rfid), dwFlags))
    return static_cast<HRESULT>(*code);
  std::u16string path;
  if (!detail::KnownFolderPath(rfid, path)) return E_INVALIDARG;
  // The machine has its known folders; they exist from the first look.
  std::error_code ec;
  std::filesystem::create_directories(NativePath(path), ec);
  auto* out = static_cast<char16_t*>(CoTaskMemAlloc((path.size() + 1) * sizeof(char16_t)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  *ppszPath = out;
  return S_OK;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  char16_t buf[1024];
  std::u16string path;
  for (const char16_t* name : {u"TMP", u"TEMP"}) {
    DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    if (n > 0 && n < 1024) {
      path.assign(buf, n);
      break;
    }
  }
  if (path.empty()) path = detail::ProfileFolder() + u"\\AppData\\Local\\Temp";
  if (path.back() != u'\\') path += u'\\';
  std::error_code ec;
  std::filesystem::create_directories(NativePath(path), ec);
  if (!lpBuffer || nBufferLength <= path.size()) return static_cast<DWORD>(path.size() + 1);
  std::copy(path.begin(), path.end(), lpBuffer);
  lpBuffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

}  // namespace w32
