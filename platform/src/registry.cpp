#include "w32/registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/files_internal.h"
#include "internal/registry_internal.h"
#include "w32/clock.h"
#include "w32/environment.h"
#include "w32/errors.h"
#include "w32/sim/identity.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {

namespace {

using json = nlohmann::json;

// --- handles --------------------------------------------------------------------------------------

struct KeyRef {
  std::string hive;                // hive file relative to the root
  std::string rootName;            // "HKLM", "HKCU", "HKU\<sid>", "HKCR"
  bool hklm = false;
  std::vector<std::string> upper;  // upper-cased components (UTF-8)
  std::vector<std::string> shown;  // components as named
  std::uint64_t id = 0;
  REGSAM access = KEY_ALL_ACCESS;
  bool predefined = false;

  std::string Path() const {
    std::string p = rootName;
    for (const auto& s : shown) p += "\\" + s;
    return p;
  }
};

struct KeyTable {
  std::mutex m;
  std::uintptr_t next = 0x3000;
  std::map<std::uintptr_t, KeyRef> keys;
  std::vector<std::string> journal;
};

KeyTable& Keys() {
  static KeyTable* t = new KeyTable;
  return *t;
}

std::string UserHive(const std::string& sid) { return "registry/users/" + sid + ".json"; }


std::vector<std::string> SplitPath(std::u16string_view sub, std::vector<std::string>* shown) {
  std::vector<std::string> up;
  std::size_t pos = 0;
  while (pos <= sub.size()) {
    std::size_t next = sub.find(u'\\', pos);
    auto c = sub.substr(pos, next == std::u16string_view::npos ? std::u16string_view::npos : next - pos);
    if (!c.empty()) {
      up.push_back(ToUtf8(Upcase(c)));
      if (shown) shown->push_back(ToUtf8(c));
    }
    if (next == std::u16string_view::npos) break;
    pos = next + 1;
  }
  return up;
}

std::optional<KeyRef> Resolve(HKEY h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  KeyRef r;
  r.predefined = true;
  if (h == HKEY_LOCAL_MACHINE) {
    r.hive = "registry/HKLM.json";
    r.rootName = "HKLM";
    r.hklm = true;
    return r;
  }
  if (h == HKEY_CURRENT_USER) {
    r.hive = UserHive(sim::CurrentUserSid());
    r.rootName = "HKCU";
    return r;
  }
  if (h == HKEY_CLASSES_ROOT) {
    r.hive = "registry/HKLM.json";
    r.rootName = "HKCR";
    r.hklm = true;
    r.upper = {"SOFTWARE", "CLASSES"};
    r.shown = {"SOFTWARE", "Classes"};
    return r;
  }
  if (h == HKEY_USERS) {
    r.rootName = "HKU";  // needs a SID as the first component
    return r;
  }
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.keys.find(v);
  if (it == t.keys.end()) return std::nullopt;
  return it->second;
}

HKEY InsertKey(KeyRef r) {
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  std::uintptr_t v = t.next;
  t.next += 4;
  r.predefined = false;
  t.keys.emplace(v, std::move(r));
  return reinterpret_cast<HKEY>(v);
}

void Journal(std::string entry) {
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  t.journal.push_back(std::move(entry));
}

// --- hives ------------------------------------------------------------------------------------------

sim::SharedJson& Hive(const std::string& rel) {
  static std::mutex m;
  static auto* hives = new std::map<std::string, std::unique_ptr<sim::SharedJson>>;
  std::string abs = (sim::Root() / rel).string();
  std::lock_guard<std::mutex> g(m);
  auto& slot = (*hives)[abs];
  if (!slot) slot = std::make_unique<sim::SharedJson>(rel);
  return *slot;
}

std::uint64_t NowFileTime() {
  FILETIME ft = ToFileTime(system_clock::now());
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

json NewNode(const std::string& name, std::uint64_t id) {
  return json{{"name", name}, {"id", id}, {"written", NowFileTime()}, {"values", json::array()}, {"keys", json::object()}};
}

json& RootOf(json& doc) {
  if (!doc.contains("root") || !doc["root"].is_object()) doc["root"] = NewNode("", 0);
  return doc["root"];
}

json* Child(json& node, const std::string& upper) {
  auto& keys = node["keys"];
  if (!keys.is_object()) keys = json::object();
  auto it = keys.find(upper);
  return it == keys.end() ? nullptr : &*it;
}

std::uint64_t IdOf(const json& node) { return node.value("id", std::uint64_t{0}); }

struct Abort {
  LSTATUS code;
};

// The node a handle names; throws Abort with ERROR_KEY_DELETED when that key is gone (or replaced).
json& BaseNode(json& doc, const KeyRef& k, bool create) {
  json* n = &RootOf(doc);
  for (std::size_t i = 0; i < k.upper.size(); ++i) {
    json* c = Child(*n, k.upper[i]);
    if (!c) {
      if (!k.predefined) throw Abort{static_cast<LSTATUS>(ERROR_KEY_DELETED)};
      if (!create) throw Abort{static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)};
      std::uint64_t id = doc.value("nextId", std::uint64_t{0}) + 1;
      doc["nextId"] = id;
      (*n)["keys"][k.upper[i]] = NewNode(k.shown[i], id);
      c = Child(*n, k.upper[i]);
    }
    n = c;
  }
  if (!k.predefined && IdOf(*n) != k.id) throw Abort{static_cast<LSTATUS>(ERROR_KEY_DELETED)};
  return *n;
}

std::string ToHex(const std::vector<BYTE>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (BYTE x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::vector<BYTE> FromHex(const std::string& s) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<BYTE> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return out;
}

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

json* FindValue(json& node, std::string_view name) {
  auto& values = node["values"];
  if (!values.is_array()) values = json::array();
  std::u16string want = detail::Lenient16(name);
  for (auto& v : values)
    if (EqualsIgnoreCase(detail::Lenient16(v.value("name", "")), want)) return &v;
  return nullptr;
}

Value ValueOf(const json& v) {
  Value out;
  out.name = v.value("name", "");
  out.type = v.value("type", DWORD{0});
  out.data = FromHex(v.value("hex", ""));
  return out;
}

std::string NameText(LPCWSTR s) { return s ? ToUtf8(s) : std::string(); }

bool Elevated() { return sim::CurrentTokenIsElevatedOrSystem(); }

constexpr REGSAM kWriteBits = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 /*DELETE*/ |
                              0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/ | 0x10000000 /*GENERIC_ALL*/ |
                              0x40000000 /*GENERIC_WRITE*/;

// Runs a read against the handle's key.
template <class Fn>
LSTATUS WithKey(const KeyRef& k, Fn fn) {
  if (k.hive.empty()) return ERROR_CALL_NOT_IMPLEMENTED;  // HKEY_USERS itself has no hive
  try {
    json doc = Hive(k.hive).Read();
    json& node = BaseNode(doc, k, false);
    return fn(node);
  } catch (const Abort& a) {
    return a.code;
  } catch (const std::exception&) {
    return static_cast<LSTATUS>(ERROR_BADDB);
  }
}

// Runs a change against the handle's key under the hive's exclusive lock.
template <class Fn>
LSTATUS ChangeKey(const KeyRef& k, Fn fn) {
  if (k.hive.empty()) return ERROR_ACCESS_DENIED;
  LSTATUS result = ERROR_SUCCESS;
  try {
    Hive(k.hive).Update([&](json& doc) {
      json& node = BaseNode(doc, k, true);
      result = fn(doc, node);
      if (result != ERROR_SUCCESS) throw Abort{result};
    });
  } catch (const Abort& a) {
    return a.code;
  } catch (const std::exception&) {
    return static_cast<LSTATUS>(ERROR_BADDB);
  }
  return result;
}

// A key below `k`: resolves HKEY_USERS\<sid>\… to that user's hive.
KeyRef Below(const KeyRef& k, const std::vector<std::string>& up, const std::vector<std::string>& shown) {
  KeyRef r = k;
  std::size_t skip = 0;
  if (k.rootName == "HKU" && k.predefined) {
    if (!up.empty()) {
      r.hive = UserHive(shown[0]);
      r.rootName = "HKU\\" + shown[0];
      skip = 1;
    }
  }
  for (std::size_t i = skip; i < up.size(); ++i) {
    r.upper.push_back(up[i]);
    r.shown.push_back(shown[i]);
  }
  return r;
}

LSTATUS OpenImpl(HKEY hKey, std::u16string_view sub, REGSAM sam, bool create, DWORD* disposition, PHKEY out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  auto base = Resolve(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  std::vector<std::string> shown;
  auto up = SplitPath(sub, &shown);
  KeyRef target = Below(*base, up, shown);
  if (target.rootName == "HKU" && target.predefined && target.upper.empty() && target.hive.empty())
    return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  const char* call = create ? "RegCreateKeyExW" : "RegOpenKeyExW";
  if (auto code = sim::Injected(call, target.Path(), sam)) return static_cast<LSTATUS>(*code);
  bool wantsWrite = (sam & kWriteBits) != 0;
  bool existed = true;
  std::uint64_t id = 0;
  // Resolve the target node, creating the missing levels when asked.
  auto locate = [&](json& doc, bool make) -> LSTATUS {
    KeyRef from = *base;
    if (base->rootName == "HKU" && base->predefined) {
      from = target;
      from.upper.clear();
      from.shown.clear();
    }
    json* n = &BaseNode(doc, from, make);
    std::vector<std::string> rest(target.upper.begin() + static_cast<std::ptrdiff_t>(from.upper.size()),
                                  target.upper.end());
    std::vector<std::string> restShown(target.shown.begin() + static_cast<std::ptrdiff_t>(from.shown.size()),
                                       target.shown.end());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      json* c = Child(*n, rest[i]);
      if (!c) {
        if (!make) return ERROR_FILE_NOT_FOUND;
        existed = false;
        std::uint64_t nid = doc.value("nextId", std::uint64_t{0}) + 1;
        doc["nextId"] = nid;
        (*n)["keys"][rest[i]] = NewNode(restShown[i], nid);
        (*n)["written"] = NowFileTime();
        c = Child(*n, rest[i]);
      }
      n = c;
    }
    id = IdOf(*n);
    return ERROR_SUCCESS;
  };
  LSTATUS r;
  try {
    json doc = Hive(target.hive).Read();
    r = locate(doc, false);
  } catch (const Abort& a) {
    r = a.code;
  } catch (const std::exception&) {
    r = ERROR_BADDB;
  }
  if (r == ERROR_FILE_NOT_FOUND && create) {
    if (target.hklm && !Elevated()) return ERROR_ACCESS_DENIED;
    try {
      Hive(target.hive).Update([&](json& doc) {
        LSTATUS lr = locate(doc, true);
        if (lr != ERROR_SUCCESS) throw Abort{lr};
      });
      r = ERROR_SUCCESS;
    } catch (const Abort& a) {
      r = a.code;
    } catch (const std::exception&) {
      r = ERROR_BADDB;
    }
    if (r == ERROR_SUCCESS) Journal("RegCreateKeyExW " + target.Path());
  } else if (r == ERROR_SUCCESS && target.hklm && wantsWrite && !Elevated()) {
    return ERROR_ACCESS_DENIED;  // the key exists; this token may not write it
  }
  if (r != ERROR_SUCCESS) return r;
  target.id = id;
  target.access = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (target.access == 0) target.access = KEY_QUERY_VALUE;
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *out = InsertKey(std::move(target));
  return ERROR_SUCCESS;
}

bool Allowed(const KeyRef& k, REGSAM need) {
  if (k.predefined) return true;
  if (k.access & (0x10000000 | 0x80000000 | 0x40000000)) return true;  // generic rights
  return (k.access & need) == need;
}

LSTATUS WriteGate(const KeyRef& k, REGSAM need) {
  if (!Allowed(k, need)) return ERROR_ACCESS_DENIED;
  if (k.hklm && !Elevated()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Copies bytes out under the size protocol.
LSTATUS Deliver(const std::vector<BYTE>& data, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (!lpData) {
    *lpcbData = need;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < need) {
    *lpcbData = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(lpData, data.data(), need);
  *lpcbData = need;
  return ERROR_SUCCESS;
}

bool IsStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

std::vector<BYTE> Utf16BytesToNarrow(const std::vector<BYTE>& in) {
  std::u16string w(in.size() / 2, u'\0');
  if (!w.empty()) std::memcpy(w.data(), in.data(), w.size() * 2);
  std::string s = ToUtf8(w);
  return std::vector<BYTE>(s.begin(), s.end());
}

std::vector<BYTE> NarrowToUtf16Bytes(const BYTE* p, DWORD n) {
  std::u16string w = detail::Lenient16(std::string_view(reinterpret_cast<const char*>(p), n));
  std::vector<BYTE> out(w.size() * 2);
  if (!w.empty()) std::memcpy(out.data(), w.data(), out.size());
  return out;
}

LSTATUS QueryImpl(HKEY hKey, const std::string& name, DWORD* type, std::vector<BYTE>& data, const char* call) {
  auto k = Resolve(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (k->rootName == "HKU" && k->predefined) return ERROR_FILE_NOT_FOUND;
  if (auto code = sim::Injected(call, k->Path(), name)) return static_cast<LSTATUS>(*code);
  if (!Allowed(*k, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return WithKey(*k, [&](json& node) -> LSTATUS {
    json* v = FindValue(node, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    Value val = ValueOf(*v);
    if (type) *type = val.type;
    data = std::move(val.data);
    return ERROR_SUCCESS;
  });
}

LSTATUS SetImpl(HKEY hKey, const std::string& name, DWORD type, std::vector<BYTE> data, const char* call) {
  auto k = Resolve(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (k->rootName == "HKU" && k->predefined) return ERROR_ACCESS_DENIED;
  if (auto code = sim::Injected(call, k->Path(), name, type)) return static_cast<LSTATUS>(*code);
  if (LSTATUS g = WriteGate(*k, KEY_SET_VALUE)) return g;
  LSTATUS r = ChangeKey(*k, [&](json&, json& node) -> LSTATUS {
    json entry{{"name", name}, {"type", type}, {"hex", ToHex(data)}};
    if (json* v = FindValue(node, name)) {
      (*v)["type"] = type;
      (*v)["hex"] = entry["hex"];
    } else {
      node["values"].push_back(std::move(entry));
    }
    node["written"] = NowFileTime();
    return ERROR_SUCCESS;
  });
  if (r == ERROR_SUCCESS) Journal(std::string(call) + " " + k->Path() + "\\" + name);
  return r;
}

LSTATUS DeleteValueImpl(HKEY hKey, const std::string& name, const char* call) {
  auto k = Resolve(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (auto code = sim::Injected(call, k->Path(), name)) return static_cast<LSTATUS>(*code);
  if (LSTATUS g = WriteGate(*k, KEY_SET_VALUE)) return g;
  LSTATUS r = ChangeKey(*k, [&](json&, json& node) -> LSTATUS {
    auto& values = node["values"];
    std::u16string want = detail::Lenient16(name);
    for (auto it = values.begin(); it != values.end(); ++it)
      if (EqualsIgnoreCase(detail::Lenient16(it->value("name", "")), want)) {
        values.erase(it);
        node["written"] = NowFileTime();
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  });
  if (r == ERROR_SUCCESS) Journal(std::string(call) + " " + k->Path() + "\\" + name);
  return r;
}

// Deletes `sub` below the handle's key; whole trees only when asked.
LSTATUS DeleteKeyImpl(HKEY hKey, std::u16string_view sub, bool tree, bool subIsNull, const char* call) {
  auto k = Resolve(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  std::vector<std::string> shown;
  auto up = SplitPath(sub, &shown);
  KeyRef target = Below(*k, up, shown);
  if (auto code = sim::Injected(call, target.Path())) return static_cast<LSTATUS>(*code);
  if (target.hklm && !Elevated()) return ERROR_ACCESS_DENIED;
  std::size_t below = target.upper.size() - k->upper.size();
  if (k->rootName == "HKU" && k->predefined) below = target.upper.size();
  if (!tree && below == 0 && (k->predefined || subIsNull)) return ERROR_ACCESS_DENIED;
  KeyRef base = (k->rootName == "HKU" && k->predefined) ? target : *k;
  if (k->rootName == "HKU" && k->predefined) {
    base.upper.clear();
    base.shown.clear();
  }
  LSTATUS r = ChangeKey(base, [&](json&, json& node) -> LSTATUS {
    json* parent = nullptr;
    json* n = &node;
    std::vector<std::string> rest(target.upper.end() - static_cast<std::ptrdiff_t>(below), target.upper.end());
    for (const auto& c : rest) {
      parent = n;
      n = Child(*n, c);
      if (!n) return ERROR_FILE_NOT_FOUND;
    }
    if (tree && subIsNull) {
      (*n)["keys"] = json::object();
      (*n)["values"] = json::array();
      (*n)["written"] = NowFileTime();
      return ERROR_SUCCESS;
    }
    if (!parent) return ERROR_ACCESS_DENIED;  // the handle's own key
    if (!tree && !(*n)["keys"].empty()) return ERROR_ACCESS_DENIED;
    (*parent)["keys"].erase(rest.back());
    (*parent)["written"] = NowFileTime();
    return ERROR_SUCCESS;
  });
  if (r == ERROR_SUCCESS) Journal(std::string(call) + " " + target.Path());
  return r;
}

struct SubkeyInfo {
  std::string name;
  std::uint64_t written;
};

LSTATUS EnumKeyImpl(HKEY hKey, DWORD index, SubkeyInfo& out, const char* call) {
  auto k = Resolve(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (auto code = sim::Injected(call, k->Path(), index)) return static_cast<LSTATUS>(*code);
  if (!Allowed(*k, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return WithKey(*k, [&](json& node) -> LSTATUS {
    std::vector<SubkeyInfo> subs;
    for (auto& [key, child] : node["keys"].items())
      subs.push_back({child.value("name", key), child.value("written", std::uint64_t{0})});
    std::sort(subs.begin(), subs.end(), [](const SubkeyInfo& a, const SubkeyInfo& b) {
      return CompareIgnoreCase(detail::Lenient16(a.name), detail::Lenient16(b.name)) < 0;
    });
    if (index >= subs.size()) return ERROR_NO_MORE_ITEMS;
    out = subs[index];
    return ERROR_SUCCESS;
  });
}

LSTATUS EnumValueImpl(HKEY hKey, DWORD index, Value& out, const char* call) {
  auto k = Resolve(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (auto code = sim::Injected(call, k->Path(), index)) return static_cast<LSTATUS>(*code);
  if (!Allowed(*k, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return WithKey(*k, [&](json& node) -> LSTATUS {
    auto& values = node["values"];
    if (!values.is_array() || index >= values.size()) return ERROR_NO_MORE_ITEMS;
    out = ValueOf(values[index]);
    return ERROR_SUCCESS;
  });
}

template <class Ch>
LSTATUS PutName(const std::basic_string<Ch>& name, Ch* buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

std::u16string Expand(const std::u16string& s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == u'%') {
      auto end = s.find(u'%', i + 1);
      if (end != std::u16string::npos && end > i + 1) {
        std::u16string name = s.substr(i + 1, end - i - 1);
        char16_t buf[4096];
        DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 4096);
        if (n > 0 && n < 4096) {
          out.append(buf, n);
          i = end + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

DWORD FilterBit(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

// The registry reports through its results only; helpers it uses must not leave a last error.
struct KeepLastError {
  DWORD saved = GetLastError();
  ~KeepLastError() { SetLastError(saved); }
};

}  // namespace

// --- the calls ------------------------------------------------------------------------------------

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  KeepLastError keep;
  return OpenImpl(hKey, lpSubKey ? std::u16string_view(lpSubKey) : std::u16string_view(), samDesired, false, nullptr,
                  phkResult);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  KeepLastError keep;
  std::u16string s = lpSubKey ? detail::Lenient16(lpSubKey) : std::u16string();
  return OpenImpl(hKey, s, samDesired, false, nullptr, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  KeepLastError keep;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  if (dwOptions & ~REG_OPTION_VOLATILE) return ERROR_INVALID_PARAMETER;
  return OpenImpl(hKey, lpSubKey, samDesired, true, lpdwDisposition, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* sa, PHKEY phkResult, LPDWORD lpdwDisposition) {
  KeepLastError keep;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::u16string s = detail::Lenient16(lpSubKey);
  return RegCreateKeyExW(hKey, s.c_str(), Reserved, nullptr, dwOptions, samDesired, sa, phkResult, lpdwDisposition);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  KeepLastError keep;
  std::vector<BYTE> data;
  DWORD type = 0;
  LSTATUS r = QueryImpl(hKey, NameText(lpValueName), &type, data, "RegQueryValueExW");
  if (r != ERROR_SUCCESS) return r;
  if (lpType) *lpType = type;
  return Deliver(data, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  KeepLastError keep;
  std::vector<BYTE> data;
  DWORD type = 0;
  LSTATUS r = QueryImpl(hKey, lpValueName ? lpValueName : "", &type, data, "RegQueryValueExA");
  if (r != ERROR_SUCCESS) return r;
  if (lpType) *lpType = type;
  if (IsStringType(type)) data = Utf16BytesToNarrow(data);
  return Deliver(data, lpData, lpcbData);
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  KeepLastError keep;
  DWORD filter = dwFlags & RRF_RT_ANY;
  if (!filter || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
  // A filter that takes REG_EXPAND_SZ while expanding is refused, unless it takes every type.
  if ((filter & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND) && filter != RRF_RT_ANY)
    return ERROR_INVALID_PARAMETER;
  auto* out = static_cast<LPBYTE>(pvData);
  DWORD given = pcbData ? *pcbData : 0;
  auto failWith = [&](LSTATUS r) {
    if ((dwFlags & RRF_ZEROONFAILURE) && out && given) std::memset(out, 0, given);
    return r;
  };
  HKEY key = hkey;
  bool opened = false;
  if (lpSubKey && *lpSubKey) {
    LSTATUS r = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS) return failWith(r);
    opened = true;
  }
  std::vector<BYTE> data;
  DWORD type = 0;
  LSTATUS r = QueryImpl(key, NameText(lpValue), &type, data, "RegGetValueW");
  if (opened) RegCloseKey(key);
  if (r != ERROR_SUCCESS) return failWith(r);
  if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    s = Expand(s);
    data.assign(reinterpret_cast<const BYTE*>(s.data()), reinterpret_cast<const BYTE*>(s.data() + s.size()));
    type = REG_SZ;
  }
  DWORD bit = FilterBit(type);
  if (!(filter & bit)) return failWith(ERROR_UNSUPPORTED_TYPE);
  if (type == REG_BINARY && filter == RRF_RT_DWORD && data.size() != 4) return failWith(ERROR_DATATYPE_MISMATCH);
  if (type == REG_BINARY && filter == RRF_RT_QWORD && data.size() != 8) return failWith(ERROR_DATATYPE_MISMATCH);
  if (type == REG_DWORD && data.size() != 4) return failWith(ERROR_DATATYPE_MISMATCH);
  if (type == REG_QWORD && data.size() != 8) return failWith(ERROR_DATATYPE_MISMATCH);
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    if (data.size() % 2) data.push_back(0);
    auto endsWithNul = [&](std::size_t units) {
      if (data.size() < units * 2) return false;
      for (std::size_t i = data.size() - units * 2; i < data.size(); ++i)
        if (data[i]) return false;
      return true;
    };
    if (!endsWithNul(1)) data.insert(data.end(), {0, 0});
    if (type == REG_MULTI_SZ && !endsWithNul(2)) data.insert(data.end(), {0, 0});
  }
  if (pdwType) *pdwType = type;
  LSTATUS d = Deliver(data, out, pcbData);
  if (d != ERROR_SUCCESS) return failWith(d);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  KeepLastError keep;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::vector<BYTE> data(lpData, lpData + (lpData ? cbData : 0));
  return SetImpl(hKey, NameText(lpValueName), dwType, std::move(data), "RegSetValueExW");
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  KeepLastError keep;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::vector<BYTE> data = IsStringType(dwType) && lpData ? NarrowToUtf16Bytes(lpData, cbData)
                                                          : std::vector<BYTE>(lpData, lpData + (lpData ? cbData : 0));
  return SetImpl(hKey, lpValueName ? lpValueName : "", dwType, std::move(data), "RegSetValueExA");
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  KeepLastError keep;
  return DeleteValueImpl(hKey, NameText(lpValueName), "RegDeleteValueW");
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  KeepLastError keep;
  return DeleteValueImpl(hKey, lpValueName ? lpValueName : "", "RegDeleteValueA");
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  KeepLastError keep;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(hKey, lpSubKey, false, !*lpSubKey, "RegDeleteKeyW");
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  KeepLastError keep;
  bool whole = !lpSubKey || !*lpSubKey;
  return DeleteKeyImpl(hKey, lpSubKey ? std::u16string_view(lpSubKey) : std::u16string_view(), true, whole,
                       "RegDeleteTreeW");
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  KeepLastError keep;
  if (!lpSubKey) return RegDeleteTreeW(hKey, nullptr);
  std::u16string s = detail::Lenient16(lpSubKey);
  return RegDeleteTreeW(hKey, s.c_str());
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  KeepLastError keep;
  SubkeyInfo info;
  LSTATUS r = EnumKeyImpl(hKey, dwIndex, info, "RegEnumKeyExW");
  if (r != ERROR_SUCCESS) return r;
  r = PutName(detail::Lenient16(info.name), lpName, lpcchName);
  if (r != ERROR_SUCCESS) return r;
  if (lpClass && lpcchClass && *lpcchClass) {
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime)
    *lpftLastWriteTime = FILETIME{static_cast<DWORD>(info.written & 0xFFFFFFFFu), static_cast<DWORD>(info.written >> 32)};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  KeepLastError keep;
  SubkeyInfo info;
  LSTATUS r = EnumKeyImpl(hKey, dwIndex, info, "RegEnumKeyExA");
  if (r != ERROR_SUCCESS) return r;
  r = PutName(info.name, lpName, lpcchName);
  if (r != ERROR_SUCCESS) return r;
  if (lpClass && lpcchClass && *lpcchClass) {
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime)
    *lpftLastWriteTime = FILETIME{static_cast<DWORD>(info.written & 0xFFFFFFFFu), static_cast<DWORD>(info.written >> 32)};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
  KeepLastError keep;
  Value v;
  LSTATUS r = EnumValueImpl(hKey, dwIndex, v, "RegEnumValueW");
  if (r != ERROR_SUCCESS) return r;
  r = PutName(detail::Lenient16(v.name), lpValueName, lpcchValueName);
  if (r != ERROR_SUCCESS) return r;
  if (lpType) *lpType = v.type;
  return Deliver(v.data, lpData, lpcbData);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
  KeepLastError keep;
  Value v;
  LSTATUS r = EnumValueImpl(hKey, dwIndex, v, "RegEnumValueA");
  if (r != ERROR_SUCCESS) return r;
  r = PutName(v.name, lpValueName, lpcchValueName);
  if (r != ERROR_SUCCESS) return r;
  if (lpType) *lpType = v.type;
  if (IsStringType(v.type)) v.data = Utf16BytesToNarrow(v.data);
  return Deliver(v.data, lpData, lpcbData);
}

LSTATUS RegCloseKey(HKEY hKey) {
  KeepLastError keep;
  auto v = reinterpret_cast<std::uintptr_t>(hKey);
  if (v >= 0x80000000u && v <= 0x80000006u) return ERROR_SUCCESS;
  if (auto code = sim::Injected("RegCloseKey", hKey)) return static_cast<LSTATUS>(*code);
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  return t.keys.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// --- control side -----------------------------------------------------------------------------------

namespace detail {

std::string HiveFileFor(const std::string& hive) {
  if (hive == "HKLM" || hive == "HKEY_LOCAL_MACHINE") return "registry/HKLM.json";
  if (hive == "HKCU" || hive == "HKEY_CURRENT_USER") return UserHive(sim::CurrentUserSid());
  return UserHive(hive);
}

namespace {

std::vector<BYTE> Utf16Bytes(const std::u16string& s, bool nul) {
  std::vector<BYTE> out(reinterpret_cast<const BYTE*>(s.data()), reinterpret_cast<const BYTE*>(s.data() + s.size()));
  if (nul) out.insert(out.end(), {0, 0});
  return out;
}

Value FromReadable(const std::string& name, const nlohmann::ordered_json& spec) {
  Value v;
  v.name = name;
  if (spec.contains("hex")) {
    v.type = spec.value("type", DWORD{REG_BINARY});
    v.data = FromHex(spec["hex"].get<std::string>());
  } else if (spec.contains("REG_SZ")) {
    v.type = REG_SZ;
    v.data = Utf16Bytes(Lenient16(spec["REG_SZ"].get<std::string>()), true);
  } else if (spec.contains("REG_EXPAND_SZ")) {
    v.type = REG_EXPAND_SZ;
    v.data = Utf16Bytes(Lenient16(spec["REG_EXPAND_SZ"].get<std::string>()), true);
  } else if (spec.contains("REG_MULTI_SZ")) {
    v.type = REG_MULTI_SZ;
    for (const auto& s : spec["REG_MULTI_SZ"]) {
      auto b = Utf16Bytes(Lenient16(s.get<std::string>()), true);
      v.data.insert(v.data.end(), b.begin(), b.end());
    }
    v.data.insert(v.data.end(), {0, 0});
  } else if (spec.contains("REG_DWORD")) {
    v.type = REG_DWORD;
    DWORD d = spec["REG_DWORD"].get<DWORD>();
    v.data.resize(4);
    std::memcpy(v.data.data(), &d, 4);
  } else if (spec.contains("REG_QWORD")) {
    v.type = REG_QWORD;
    std::uint64_t q = spec["REG_QWORD"].get<std::uint64_t>();
    v.data.resize(8);
    std::memcpy(v.data.data(), &q, 8);
  } else if (spec.contains("REG_BINARY")) {
    v.type = REG_BINARY;
    v.data = FromHex(spec["REG_BINARY"].get<std::string>());
  } else {
    throw std::invalid_argument("registry seed: value '" + name + "' has no known type");
  }
  return v;
}

nlohmann::ordered_json ToReadable(const Value& v) {
  nlohmann::ordered_json out;
  const auto& d = v.data;
  auto asUtf16 = [&](std::size_t n) {
    std::u16string s(n / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), d.data(), s.size() * 2);
    return s;
  };
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && d.size() >= 2 && d.size() % 2 == 0) {
    std::u16string s = asUtf16(d.size());
    if (s.back() == 0 && s.find(u'\0') == s.size() - 1) {
      s.pop_back();
      out[v.type == REG_SZ ? "REG_SZ" : "REG_EXPAND_SZ"] = ToUtf8(s);
      return out;
    }
  }
  if (v.type == REG_MULTI_SZ && d.size() >= 4 && d.size() % 2 == 0) {
    std::u16string s = asUtf16(d.size());
    if (s[s.size() - 1] == 0 && s[s.size() - 2] == 0) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      std::size_t start = 0;
      bool ok = true;
      while (start < s.size() - 1) {
        auto end = s.find(u'\0', start);
        if (end == start) {
          ok = end == s.size() - 1 || (start == 0 && s.size() == 2);
          break;
        }
        arr.push_back(ToUtf8(s.substr(start, end - start)));
        start = end + 1;
      }
      if (ok) {
        out["REG_MULTI_SZ"] = arr;
        return out;
      }
    }
  }
  if (v.type == REG_DWORD && d.size() == 4) {
    DWORD x;
    std::memcpy(&x, d.data(), 4);
    out["REG_DWORD"] = x;
    return out;
  }
  if (v.type == REG_QWORD && d.size() == 8) {
    std::uint64_t x;
    std::memcpy(&x, d.data(), 8);
    out["REG_QWORD"] = x;
    return out;
  }
  if (v.type == REG_BINARY) {
    out["REG_BINARY"] = ToHex(d);
    return out;
  }
  out["type"] = v.type;
  out["hex"] = ToHex(d);
  return out;
}

void DumpNode(const json& node, const std::string& path, nlohmann::ordered_json& out) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  if (node.contains("values"))
    for (const auto& v : node["values"]) {
      Value val = ValueOf(v);
      values[val.name] = ToReadable(val);
    }
  if (!path.empty() || !values.empty()) out[path] = values;
  std::vector<std::pair<std::string, const json*>> subs;
  if (node.contains("keys"))
    for (auto& [k, child] : node["keys"].items()) subs.push_back({child.value("name", k), &child});
  std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
    return CompareIgnoreCase(Lenient16(a.first), Lenient16(b.first)) < 0;
  });
  for (const auto& [name, child] : subs) DumpNode(*child, path.empty() ? name : path + "\\" + name, out);
}

}  // namespace

void SeedHive(const std::string& hive, const nlohmann::ordered_json& seed) {
  Hive(HiveFileFor(hive)).Update([&](json& doc) {
    for (auto it = seed.begin(); it != seed.end(); ++it) {
      json* n = &RootOf(doc);
      std::vector<std::string> shown;
      auto up = SplitPath(Lenient16(it.key()), &shown);
      for (std::size_t i = 0; i < up.size(); ++i) {
        json* c = Child(*n, up[i]);
        if (!c) {
          std::uint64_t id = doc.value("nextId", std::uint64_t{0}) + 1;
          doc["nextId"] = id;
          (*n)["keys"][up[i]] = NewNode(shown[i], id);
          c = Child(*n, up[i]);
        }
        n = c;
      }
      for (auto v = it.value().begin(); v != it.value().end(); ++v) {
        Value val = FromReadable(v.key(), v.value());
        json entry{{"name", val.name}, {"type", val.type}, {"hex", ToHex(val.data)}};
        if (json* existing = FindValue(*n, val.name))
          *existing = entry;
        else
          (*n)["values"].push_back(entry);
      }
    }
  });
}

nlohmann::ordered_json DumpHive(const std::string& hive) {
  json doc = Hive(HiveFileFor(hive)).Read();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (doc.contains("root")) DumpNode(doc["root"], "", out);
  return out;
}

std::size_t OpenKeyCount() {
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  return t.keys.size();
}

std::vector<std::string> RegistryJournal() {
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  return t.journal;
}

void ClearRegistryJournal() {
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> g(t.m);
  t.journal.clear();
}

}  // namespace detail

}  // namespace w32
