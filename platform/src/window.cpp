// The windows of this process: classes, creation and destruction, the default window procedure,
// window longs, FindWindow, and the table entries they publish; the windows of ended processes
// reclaimed. The other pieces: window_messages (queues, posts and sends), window_foreground,
// window_dpi, window_frame, window_model (the table as every process reads it), window_content,
// window_channel.
#include "w32/window.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/display_broadcast.h"
#include "internal/process_internal.h"
#include "internal/window_content_internal.h"
#include "internal/window_hooks.h"
#include "internal/window_internal.h"
#include "internal/window_local.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {

using nlohmann::json;
using procimpl::CurrentTid;
namespace wi = procimpl::win;
using namespace wi::local;

namespace {

// The machine-wide window table, one cached document per root.
[[gnu::noinline]] sim::SharedJson* TableOf(const std::filesystem::path* root) {
  static std::mutex m;
  static auto* docs = new std::map<const std::filesystem::path*, std::unique_ptr<sim::SharedJson>>;
  std::lock_guard<std::mutex> g(m);
  auto& d = (*docs)[root];
  if (!d) d = std::make_unique<sim::SharedJson>("windows/table.json");
  return d.get();
}

// Drops windows of processes that are gone (their handles into `gone`, whose content files the
// caller removes once the table is written).
void Prune(json& t, std::vector<std::uintptr_t>& gone) {
  auto& ws = t["windows"];
  if (!ws.is_array()) {
    ws = json::array();
    return;
  }
  json kept = json::array();
  std::map<DWORD, bool> alive;
  for (auto& w : ws) {
    const DWORD pid = w.value("pid", DWORD{0});
    auto a = alive.find(pid);
    if (a == alive.end()) a = alive.emplace(pid, PidAlive(pid)).first;
    if (a->second)
      kept.push_back(w);
    else
      gone.push_back(w.value("hwnd", std::uintptr_t{0}));
  }
  ws = kept;
  if (std::find(gone.begin(), gone.end(), t.value("foreground", std::uintptr_t{0})) != gone.end()) t["foreground"] = 0;
}

void RemoveContents(const std::vector<std::uintptr_t>& hwnds) {
  for (auto h : hwnds) {
    try {
      detail::RemoveWindowContent(reinterpret_cast<HWND>(h));
    } catch (...) {
    }
  }
}

std::uintptr_t AllocateHandle() {
  std::uintptr_t v = 0;
  Table().Update([&](json& t) {
    v = t.value("nextHandle", std::uintptr_t{kDesktop + 0x10});
    t["nextHandle"] = v + 4;
  });
  return v;
}

// What a window that paints nothing shows: its class brush's colour (a class without one erases
// nothing, which reads as black).
std::uint32_t BackgroundOf(std::uintptr_t brush) {
  if (brush == 0) return 0xFF000000u;
  return detail::SystemColour(static_cast<int>(brush) - 1);
}

json EntryOf(const WindowInfo& w) {
  return json{{"hwnd", w.hwnd},
              {"pid", static_cast<DWORD>(::getpid())},
              {"tid", w.tid},
              {"class", sim::Narrow(w.className)},
              {"title", sim::Narrow(w.title)},
              {"rect", {w.rect.left, w.rect.top, w.rect.right, w.rect.bottom}},
              {"visible", (w.style & WS_VISIBLE) != 0},
              {"style", w.style},
              {"exStyle", w.exStyle},
              {"owner", w.owner},
              {"parent", w.parent},
              {"classIcon", w.classIcon},
              {"classIconSm", w.classIconSm},
              {"background", BackgroundOf(w.classBackground)},
              {"framed", true}};  // the client area is the rectangle less the styles' frame
}

void PublishWindow(const WindowInfo& w) {
  if (w.messageOnly) return;
  json e = EntryOf(w);
  std::vector<std::uintptr_t> pruned;
  Table().Update([&](json& t) {
    pruned.clear();
    Prune(t, pruned);
    auto& ws = t["windows"];
    for (auto& x : ws) {
      if (x.value("hwnd", std::uintptr_t{0}) == w.hwnd) {
        // Geometry, placement and properties are kept in the table itself.
        for (auto& [k, v] : e.items())
          if (k != "rect") x[k] = v;
        return;
      }
    }
    ws.insert(ws.begin(), e);  // a new window starts at the top of the z-order
  });
  RemoveContents(pruned);
}

ATOM RegisterImpl(ClassInfo c) {
  if (c.name.empty() || !c.proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (auto code = sim::Injected("RegisterClassExW", c.name)) {
    SetLastError(*code);
    return 0;
  }
  MyQueue();
  std::lock_guard<std::mutex> g(S().m);
  std::u16string key = Upcase(c.name);
  if (S().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  c.atom = S().nextAtom++;
  S().classes[key] = c;
  return c.atom;
}

std::optional<std::u16string> ClassKeyLocked(LPCWSTR name) {
  auto v = reinterpret_cast<std::uintptr_t>(name);
  if (v != 0 && v < 0x10000) {
    for (auto& [k, c] : S().classes)
      if (c.atom == v) return k;
    return std::nullopt;
  }
  if (!name) return std::nullopt;
  std::u16string key = Upcase(name);
  if (!S().classes.count(key)) return std::nullopt;
  return key;
}

BOOL UnregisterImpl(LPCWSTR name) {
  std::lock_guard<std::mutex> g(S().m);
  auto key = ClassKeyLocked(name);
  if (!key) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  for (auto& [h, w] : S().windows)
    if (w.classKey == *key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  S().classes.erase(*key);
  return TRUE;
}

HWND CreateImpl(DWORD exStyle, LPCWSTR cls, const std::u16string& title, DWORD style, int x, int y, int w, int h,
                HWND parent, HMENU menu, HINSTANCE inst, LPVOID param, const char* narrowClass,
                const char* narrowTitle) {
  if (auto code = sim::Injected("CreateWindowExW", cls, title)) {
    SetLastError(*code);
    return nullptr;
  }
  MyQueue();
  WindowInfo info;
  bool messageOnly = parent == HWND_MESSAGE;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto key = ClassKeyLocked(cls);
    if (!key) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    const ClassInfo& c = S().classes[*key];
    if (parent && !messageOnly && !LocalWindowLocked(V(parent)) && !TableEntry(V(parent))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    info.classKey = *key;
    info.className = c.name;
    info.proc = c.proc;
    info.unicode = c.unicode;
    info.classIcon = c.icon;
    info.classIconSm = c.iconSm;
    info.classBackground = c.background;
    info.extra.assign(static_cast<std::size_t>(std::max(0, c.wndExtra)), 0);
  }
  info.title = title;
  info.style = style;
  info.exStyle = exStyle;
  if (x == CW_USEDEFAULT) x = y = 0;
  if (w == CW_USEDEFAULT) {
    w = 640;
    h = 480;
  }
  info.rect = RECT{x, y, x + w, y + h};
  info.messageOnly = messageOnly;
  bool child = (style & WS_CHILD) != 0;
  info.parent = (!messageOnly && child) ? V(parent) : 0;
  info.owner = (!messageOnly && !child) ? V(parent) : 0;
  info.tid = CurrentTid();
  {
    DPI_AWARENESS_CONTEXT dpi = GetThreadDpiAwarenessContext();
    info.perMonitorDpi = dpi == DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE || dpi == DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  }
  info.instance = inst;
  info.id = child ? reinterpret_cast<LONG_PTR>(menu) : 0;
  info.hwnd = AllocateHandle();
  HWND hwnd = H(info.hwnd);
  // Before anything can list the window: it hears only the display changes made from now on.
  if (!messageOnly && !child) detail::WatchDisplayChanges(hwnd);
  WNDPROC proc = info.proc;
  bool unicode = info.unicode;
  {
    std::lock_guard<std::mutex> g(S().m);
    S().windows[info.hwnd] = info;
    S().localCount.store(S().windows.size(), std::memory_order_release);
  }
  PublishWindow(info);
  if (!messageOnly && !child) {
    detail::StartChannel();
  }

  CREATESTRUCTW cw{param, inst, menu, messageOnly ? HWND_MESSAGE : parent, h, w, y, x, static_cast<LONG>(style),
                   title.c_str(), cls, exStyle};
  CREATESTRUCTA ca{param, inst, menu, messageOnly ? HWND_MESSAGE : parent, h, w, y, x, static_cast<LONG>(style),
                   narrowTitle, narrowClass, exStyle};
  LPARAM lp = unicode ? reinterpret_cast<LPARAM>(&cw) : reinterpret_cast<LPARAM>(&ca);
  bool ok = CallProc(proc, hwnd, WM_NCCREATE, 0, lp) != 0;
  if (ok && IsWindow(hwnd)) ok = CallProc(proc, hwnd, WM_CREATE, 0, lp) != -1;
  if (!ok || !IsWindow(hwnd)) {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    SetLastError(ERROR_SUCCESS);  // the window procedure refused the creation
    return nullptr;
  }
  if ((style & WS_VISIBLE) && !messageOnly) {
    {
      std::lock_guard<std::mutex> g(S().m);
      if (auto it = S().windows.find(V(hwnd)); it != S().windows.end()) it->second.needsPaint = true;
    }
    S().cv.notify_all();
  }
  return hwnd;
}

// Another program's window: what its table entry tells.
LONG_PTR TableLong(HWND h, int index) {
  if (const wi::EntryFacts* e = wi::FactsView(V(h))) {
    if (index == GWL_STYLE) return static_cast<LONG_PTR>(static_cast<LONG>(e->style));
    if (index == GWL_EXSTYLE) return static_cast<LONG_PTR>(static_cast<LONG>(e->exStyle));
    if (index == GWLP_HWNDPARENT) return static_cast<LONG_PTR>(e->owner);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

LONG_PTR GetLongImpl(HWND h, int index) {
  if (S().localCount.load(std::memory_order_acquire) == 0) return TableLong(h, index);
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().windows.find(V(h));
  if (it == S().windows.end()) return TableLong(h, index);
  const WindowInfo& w = it->second;
  switch (index) {
    case GWL_STYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w.style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w.exStyle));
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w.proc);
    case GWLP_USERDATA:
      return w.userData;
    case GWLP_ID:
      return w.id;
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w.instance);
    case GWLP_HWNDPARENT:
      return static_cast<LONG_PTR>(w.owner);
    default:
      break;
  }
  if (index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size()) {
    LONG_PTR v;
    std::memcpy(&v, w.extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR SetLongImpl(HWND h, int index, LONG_PTR value) {
  if (auto code = sim::Injected("SetWindowLongPtrW", h, index)) {
    SetLastError(*code);
    return 0;
  }
  std::optional<WindowInfo> publish;
  LONG_PTR old = 0;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(h));
    if (it == S().windows.end()) {
      SetLastError(TableEntry(V(h)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    WindowInfo& w = it->second;
    switch (index) {
      case GWL_STYLE:
        old = static_cast<LONG_PTR>(static_cast<LONG>(w.style));
        w.style = static_cast<DWORD>(value);
        if ((w.style & WS_VISIBLE) && !(old & WS_VISIBLE) && !w.messageOnly) w.needsPaint = true;
        publish = w;
        break;
      case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(static_cast<LONG>(w.exStyle));
        w.exStyle = static_cast<DWORD>(value);
        publish = w;
        break;
      case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w.proc);
        w.proc = reinterpret_cast<WNDPROC>(value);
        break;
      case GWLP_USERDATA:
        old = w.userData;
        w.userData = value;
        break;
      case GWLP_ID:
        old = w.id;
        w.id = value;
        break;
      default:
        if (index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size()) {
          std::memcpy(&old, w.extra.data() + index, sizeof old);
          std::memcpy(w.extra.data() + index, &value, sizeof value);
          break;
        }
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
  }
  if (publish) PublishWindow(*publish);
  return old;
}

HWND FindImpl(const std::optional<std::u16string>& cls, const std::optional<std::u16string>& title) {
  json t = Table().Read();
  for (const auto& w : t.value("windows", json::array())) {
    if (w.value("parent", std::uintptr_t{0}) != 0) continue;
    if (!PidAlive(w.value("pid", DWORD{0}))) continue;
    if (cls && Upcase(sim::Widen(w.value("class", std::string()))) != Upcase(*cls)) continue;
    if (title && Upcase(sim::Widen(w.value("title", std::string()))) != Upcase(*title)) continue;
    return H(w.value("hwnd", std::uintptr_t{0}));
  }
  return nullptr;
}

}  // namespace

namespace procimpl::win::local {

sim::SharedJson& Table() {
  // One document per root, kept for the process; each thread remembers the last one it used.
  const std::filesystem::path* root = &sim::RootRef();
  thread_local const std::filesystem::path* seenRoot = nullptr;
  thread_local sim::SharedJson* seen = nullptr;
  if (seen != nullptr && seenRoot == root) [[likely]]
    return *seen;
  seen = TableOf(root);
  seenRoot = root;
  return *seen;
}

bool PidAlive(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return sim::LinuxLive(static_cast<int>(pid));
}

void UnpublishWindows(const std::vector<std::uintptr_t>& hwnds) {
  if (hwnds.empty()) return;
  std::vector<std::uintptr_t> pruned;
  Table().Update([&](json& t) {
    pruned.clear();
    Prune(t, pruned);
    json kept = json::array();
    for (auto& x : t["windows"])
      if (std::find(hwnds.begin(), hwnds.end(), x.value("hwnd", std::uintptr_t{0})) == hwnds.end()) kept.push_back(x);
    t["windows"] = kept;
    if (std::find(hwnds.begin(), hwnds.end(), t.value("foreground", std::uintptr_t{0})) != hwnds.end())
      t["foreground"] = 0;
  });
  RemoveContents(pruned);
}

}  // namespace procimpl::win::local

ATOM RegisterClassExW(const WNDCLASSEXW* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClassInfo info;
  info.name = c->lpszClassName;
  info.proc = c->lpfnWndProc;
  info.wndExtra = c->cbWndExtra;
  info.instance = c->hInstance;
  info.style = c->style;
  info.unicode = true;
  info.icon = reinterpret_cast<std::uintptr_t>(c->hIcon);
  info.iconSm = reinterpret_cast<std::uintptr_t>(c->hIconSm);
  info.background = reinterpret_cast<std::uintptr_t>(c->hbrBackground);
  return RegisterImpl(info);
}

ATOM RegisterClassExA(const WNDCLASSEXA* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXA) || !c->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClassInfo info;
  info.name = sim::Widen(c->lpszClassName);
  info.proc = c->lpfnWndProc;
  info.wndExtra = c->cbWndExtra;
  info.instance = c->hInstance;
  info.style = c->style;
  info.unicode = false;
  info.icon = reinterpret_cast<std::uintptr_t>(c->hIcon);
  info.iconSm = reinterpret_cast<std::uintptr_t>(c->hIconSm);
  info.background = reinterpret_cast<std::uintptr_t>(c->hbrBackground);
  return RegisterImpl(info);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) { return UnregisterImpl(lpClassName); }

BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  if (v != 0 && v < 0x10000) return UnregisterImpl(reinterpret_cast<LPCWSTR>(v));
  std::u16string w = lpClassName ? sim::Widen(lpClassName) : u"";
  return UnregisterImpl(lpClassName ? w.c_str() : nullptr);
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  std::u16string title = lpWindowName ? lpWindowName : u"";
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  std::string nc = (v >= 0x10000) ? sim::Narrow(lpClassName) : std::string();
  std::string nt = sim::Narrow(title);
  return CreateImpl(dwExStyle, lpClassName, title, dwStyle, X, Y, nWidth, nHeight, hWndParent, hMenu, hInstance,
                    lpParam, v >= 0x10000 ? nc.c_str() : reinterpret_cast<const char*>(lpClassName), nt.c_str());
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  std::u16string cls = (v >= 0x10000) ? sim::Widen(lpClassName) : std::u16string();
  std::u16string title = lpWindowName ? sim::Widen(lpWindowName) : u"";
  return CreateImpl(dwExStyle, v >= 0x10000 ? cls.c_str() : reinterpret_cast<LPCWSTR>(v), title, dwStyle, X, Y,
                    nWidth, nHeight, hWndParent, hMenu, hInstance, lpParam, lpClassName,
                    lpWindowName ? lpWindowName : "");
}

BOOL DestroyWindow(HWND hWnd) {
  WNDPROC proc = nullptr;
  std::vector<std::uintptr_t> children;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(hWnd));
    if (it == S().windows.end()) {
      SetLastError(TableEntry(V(hWnd)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (it->second.tid != CurrentTid()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (it->second.destroying) return TRUE;
    it->second.destroying = true;
    proc = it->second.proc;
    for (auto& [h, w] : S().windows)
      if (w.parent == V(hWnd) || w.owner == V(hWnd)) children.push_back(h);
  }
  CallProc(proc, hWnd, WM_DESTROY, 0, 0);
  for (auto c : children)
    if (IsWindow(H(c))) DestroyWindow(H(c));
  CallProc(proc, hWnd, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> g(S().m);
    S().windows.erase(V(hWnd));
    S().localCount.store(S().windows.size(), std::memory_order_release);
    // Messages posted to it are dropped with it.
    for (auto& [tid, q] : S().queues)
      q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(), [&](const MSG& m) { return m.hwnd == hWnd; }),
                      q->posted.end());
  }
  UnpublishWindows({V(hWnd)});
  detail::RemoveWindowContent(hWnd);
  return TRUE;
}

namespace {

template <class Ch>
LRESULT DefProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_PAINT:
      detail::ValidatePaint(hWnd);
      return 0;
    case WM_GETTEXTLENGTH:
    case WM_GETTEXT: {
      std::u16string title;
      {
        std::lock_guard<std::mutex> g(S().m);
        auto it = S().windows.find(V(hWnd));
        if (it == S().windows.end()) return 0;
        title = it->second.title;
      }
      std::basic_string<Ch> text;
      if constexpr (std::is_same_v<Ch, char>)
        text = sim::Narrow(title);
      else
        text = title;
      if (Msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(text.size());
      if (wParam == 0 || lParam == 0) return 0;
      std::size_t n = std::min<std::size_t>(text.size(), wParam - 1);
      auto* out = reinterpret_cast<Ch*>(lParam);
      std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
      out[n] = Ch(0);
      return static_cast<LRESULT>(n);
    }
    case WM_SETTEXT: {
      std::optional<WindowInfo> publish;
      {
        std::lock_guard<std::mutex> g(S().m);
        auto it = S().windows.find(V(hWnd));
        if (it == S().windows.end()) return FALSE;
        if constexpr (std::is_same_v<Ch, char>)
          it->second.title = lParam ? sim::Widen(reinterpret_cast<const char*>(lParam)) : u"";
        else
          it->second.title = lParam ? reinterpret_cast<const char16_t*>(lParam) : u"";
        publish = it->second;
      }
      PublishWindow(*publish);
      return TRUE;
    }
    default:
      return 0;
  }
}

}  // namespace

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return DefProc<char16_t>(hWnd, Msg, wParam, lParam);
}
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return DefProc<char>(hWnd, Msg, wParam, lParam);
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) { return GetLongImpl(hWnd, nIndex); }
LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex) { return GetLongImpl(hWnd, nIndex); }
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR v) { return SetLongImpl(hWnd, nIndex, v); }
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR v) { return SetLongImpl(hWnd, nIndex, v); }

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  if (auto code = sim::Injected("FindWindowW", lpClassName, lpWindowName)) {
    SetLastError(*code);
    return nullptr;
  }
  std::optional<std::u16string> cls, title;
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  if (v != 0 && v < 0x10000) {
    std::lock_guard<std::mutex> g(S().m);
    auto key = ClassKeyLocked(lpClassName);
    if (!key) return nullptr;
    cls = S().classes[*key].name;
  } else if (lpClassName) {
    cls = std::u16string(lpClassName);
  }
  if (lpWindowName) title = std::u16string(lpWindowName);
  return FindImpl(cls, title);
}

HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  std::u16string cls = (v >= 0x10000) ? sim::Widen(lpClassName) : std::u16string();
  std::u16string title = lpWindowName ? sim::Widen(lpWindowName) : std::u16string();
  return FindWindowW(v >= 0x10000 ? cls.c_str() : reinterpret_cast<LPCWSTR>(v), lpWindowName ? title.c_str() : nullptr);
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  if (S().localCount.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(hWnd));
    if (it != S().windows.end()) {
      if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(::getpid());
      return it->second.tid;
    }
  }
  if (const wi::EntryFacts* e = wi::FactsView(V(hWnd))) {
    if (lpdwProcessId) *lpdwProcessId = e->pid;
    return e->tid;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

HWND GetDesktopWindow() { return H(kDesktop); }

BOOL IsWindow(HWND hWnd) {
  if (V(hWnd) == kDesktop) return TRUE;
  if (S().localCount.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> g(S().m);
    if (auto it = S().windows.find(V(hWnd)); it != S().windows.end()) return TRUE;
  }
  return wi::FactsView(V(hWnd)) ? TRUE : FALSE;
}

namespace detail {

std::optional<bool> LocalWindowPerMonitorDpi(HWND h) {
  if (S().localCount.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().windows.find(V(h));
  if (it == S().windows.end()) return std::nullopt;
  return it->second.perMonitorDpi;
}

}  // namespace detail

namespace procimpl::win {

std::vector<CallRecord> Calls() {
  std::lock_guard<std::mutex> g(S().m);
  return S().journal;
}

void ClearCalls() {
  std::lock_guard<std::mutex> g(S().m);
  S().journal.clear();
}

void Record(std::string call, std::uintptr_t target, std::int64_t value, BOOL result, std::vector<std::int64_t> args) {
  std::lock_guard<std::mutex> g(S().m);
  S().journal.push_back(
      {std::move(call), target, value, result, CurrentTid(), static_cast<DWORD>(::getpid()), std::move(args)});
}

nlohmann::json TableSnapshot() { return Table().Read(); }

sim::SharedJson& WindowTable() { return Table(); }

bool ProcessAlive(DWORD pid) { return PidAlive(pid); }

void ReclaimWindowsOf(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  // Most ends find nothing left to do: another process of the root noticed first.
  const json now = Table().Read();
  bool listed = false;
  for (const auto& w : now.value("windows", json::array()))
    if (w.value("pid", DWORD{0}) == pid) listed = true;
  if (!listed) return;
  std::vector<std::uintptr_t> gone;
  Table().Update([&](json& t) {
    gone.clear();
    // The process has ended even while /proc still shows it for a moment.
    auto& ws = t["windows"];
    if (ws.is_array()) {
      json kept = json::array();
      for (auto& w : ws)
        if (w.value("pid", DWORD{0}) == pid)
          gone.push_back(w.value("hwnd", std::uintptr_t{0}));
        else
          kept.push_back(w);
      ws = std::move(kept);
      if (std::find(gone.begin(), gone.end(), t.value("foreground", std::uintptr_t{0})) != gone.end())
        t["foreground"] = 0;
    }
    Prune(t, gone);
  });
  RemoveContents(gone);
}

void WatchWindowOwner(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  static std::mutex m;
  static auto* watched = new std::set<std::pair<std::string, DWORD>>;  // (root, pid)
  std::pair<std::string, DWORD> key{sim::Root().string(), pid};
  {
    std::lock_guard<std::mutex> g(m);
    if (!watched->insert(key).second) return;
  }
  const std::uint64_t ticks = sim::LinuxStartTicks(static_cast<int>(pid));
  procimpl::WatchProcessEnd(pid, [key, ticks] {
    {
      std::lock_guard<std::mutex> g(m);
      watched->erase(key);
    }
    ReclaimWindowsOf(key.second);
    sim::ReclaimProcessRecord(key.second, ticks);
  });
}

bool IsLocalWindow(HWND h) {
  std::lock_guard<std::mutex> g(S().m);
  return LocalWindowLocked(V(h));
}

}  // namespace procimpl::win

}  // namespace w32
