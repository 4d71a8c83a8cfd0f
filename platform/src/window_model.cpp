// The window model over the machine-wide window table: enumeration and z-order, geometry,
// visibility, placement, properties, cursor, DWM attributes and package names.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/window_content_internal.h"
#include "internal/window_hooks.h"
#include "internal/window_internal.h"
#include "w32/clock.h"
#include "w32/dwm.h"
#include "w32/errors.h"
#include "w32/icon.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/sim/inject.h"
#include "w32/sim/module.h"
#include "w32/sim/proc.h"
#include "w32/window.h"
#include "internal/thread_end.h"

namespace w32 {

using nlohmann::json;
namespace wi = procimpl::win;

namespace {

constexpr std::uintptr_t kDesktop = 0x00010010;

std::uintptr_t V(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }
HWND H(std::uintptr_t v) { return reinterpret_cast<HWND>(v); }

RECT RectOf(const json& j, RECT fallback = {}) {
  if (!j.is_array() || j.size() != 4) return fallback;
  return RECT{j[0].get<LONG>(), j[1].get<LONG>(), j[2].get<LONG>(), j[3].get<LONG>()};
}
json JsonOf(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }
POINT PointOf(const json& j, POINT fallback) {
  if (!j.is_array() || j.size() != 2) return fallback;
  return POINT{j[0].get<LONG>(), j[1].get<LONG>()};
}
std::int64_t I(HWND h) { return static_cast<std::int64_t>(V(h)); }

// A window's record: what a pass reads of every window in three cache lines (the facts the
// messages read and the handle, then geometry and parent, then frame and placement); the rest,
// read by rarer calls, in a parallel list, and the titles in one buffer of the model.
struct alignas(64) Rec : wi::EntryFacts {
  std::uintptr_t hwnd = 0;
  std::optional<RECT> client;
  std::uintptr_t parent = 0;
  std::size_t zPos = 0;  // place among the top-level windows, front to back
  bool cloaked = false;
  bool framed = false;
  std::optional<RECT> frame;
  std::optional<RECT> normal;
  UINT placementFlags = 0;
  POINT minPosition{-1, -1};
  POINT maxPosition{-1, -1};
};
static_assert(sizeof(Rec) == 192);

struct ColdRec {
  std::u16string cls;
  json props;
  json raw;  // the table entry itself
};

// Handle → record number, open addressing in one array: every call of a pass looks a window up,
// and a node-based map costs a division and a pointer chase per look-up.
class HandleIndex {
 public:
  void Reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // A handle listed twice keeps its last record, as the table's reader always did.
  void Put(std::uintptr_t h, std::size_t record) {
    for (std::size_t i = Home(h);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.record == 0 || s.handle == h) {
        s = Slot{h, record + 1};
        return;
      }
    }
  }
  std::optional<std::size_t> Get(std::uintptr_t h) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = Home(h);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.record == 0) return std::nullopt;
      if (s.handle == h) return s.record - 1;
    }
  }

 private:
  struct Slot {
    std::uintptr_t handle = 0;
    std::size_t record = 0;  // record number + 1; 0 marks a free slot
  };
  std::size_t Home(std::uintptr_t h) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// One parsed generation of the table: records front to back and an index by handle.
struct Model {
  std::uint64_t generation = 0;
  sim::SharedJson* table = nullptr;  // one document per root
  std::vector<Rec> recs;
  std::vector<ColdRec> cold;  // recs[i]'s rarely read rest
  std::u16string titles;      // every record's title, one after the other
  HandleIndex index;
  std::vector<std::size_t> topLevel;  // indexes of top-level windows, front to back
  // Dense answers of the calls every pass makes for every window, so those read a byte or a
  // handle in a short array instead of a record's lines.
  std::vector<std::uintptr_t> topLevelHandles;  // the handles of topLevel, in its order
  std::vector<std::size_t> children;            // indexes of the windows with a parent, in table order
  std::vector<std::uint8_t> shown;              // recs[i] and all its parents have WS_VISIBLE
  struct HitBox {
    RECT rect;
    DWORD style;
  };
  std::vector<HitBox> topLevelBoxes;  // the rectangles and styles of topLevel, in its order
  POINT cursor{};
  std::uintptr_t foreground = 0;  // the table's "foreground", as written

  const Rec* Find(std::uintptr_t h) const {
    auto i = index.Get(h);
    return i ? &recs[*i] : nullptr;
  }
  const ColdRec& Cold(const Rec* r) const { return cold[static_cast<std::size_t>(r - recs.data())]; }
};

// The modelled "kernel32.dll", always loaded as on Windows, offers GetPackageFamilyName to run-time
// look-ups.
void EnsureKernel32() {
  static std::once_flag once;
  std::call_once(once, [] {
    sim::RegisterModelledModule(u"kernel32.dll",
                                {{"GetPackageFamilyName", reinterpret_cast<void*>(&GetPackageFamilyName)}});
    LoadLibraryW(u"kernel32.dll");
  });
}

// The model of `key` for `table`, parsed once per generation for the process; apart from
// CurrentRef so the fast path carries no frame of its own.
[[gnu::noinline]] void Refresh(std::shared_ptr<const Model>& seen, sim::SharedJson& table, std::uint64_t key) {
  static std::mutex m;
  static std::shared_ptr<const Model>* cache = new std::shared_ptr<const Model>;
  EnsureKernel32();
  std::lock_guard<std::mutex> g(m);
  if (*cache && (*cache)->generation == key && (*cache)->table == &table) {
    seen = *cache;
    return;
  }
  json t = table.Read();
  auto model = std::make_shared<Model>();
  model->generation = key;
  model->table = &table;
  std::unordered_map<DWORD, bool> alive;
  // Never destroyed: the stand-in's own watcher threads still look windows up at exit.
  static const json& kNone = *new json(json::array());
  const auto listed = t.find("windows");
  const json& windows = listed != t.end() && listed->is_array() ? *listed : kNone;
  model->index.Reserve(windows.size());
  model->recs.reserve(windows.size());
  model->cold.reserve(windows.size());
  std::vector<std::pair<std::size_t, std::size_t>> titleAt;  // offset and length in `titles`
  titleAt.reserve(windows.size());
  for (const auto& w : windows) {
    Rec r;
    r.pid = w.value("pid", DWORD{0});
    auto a = alive.find(r.pid);
    if (a == alive.end()) {
      a = alive.emplace(r.pid, wi::ProcessAlive(r.pid)).first;
      // Its windows go with it when it ends, whether or not it destroys them.
      wi::WatchWindowOwner(r.pid);
    }
    if (!a->second) continue;
    ColdRec c;
    r.hwnd = w.value("hwnd", std::uintptr_t{0});
    r.tid = w.value("tid", DWORD{0});
    c.cls = sim::Widen(w.value("class", std::string()));
    const std::u16string title = sim::Widen(w.value("title", std::string()));
    titleAt.emplace_back(model->titles.size(), title.size());
    model->titles += title;
    r.rect = RectOf(w.value("rect", json()));
    if (w.contains("client")) r.client = RectOf(w["client"]);
    if (w.contains("frame")) r.frame = RectOf(w["frame"]);
    if (w.contains("normal")) r.normal = RectOf(w["normal"]);
    if (auto p = w.find("placement"); p != w.end() && p->is_object()) {
      r.placementFlags = p->value("flags", UINT{0});
      r.minPosition = PointOf(p->value("min", json()), r.minPosition);
      r.maxPosition = PointOf(p->value("max", json()), r.maxPosition);
    }
    r.style = w.value("style", DWORD{0});
    r.exStyle = w.value("exStyle", DWORD{0});
    r.owner = w.value("owner", std::uintptr_t{0});
    r.parent = w.value("parent", std::uintptr_t{0});
    r.cloaked = w.value("cloaked", false);
    r.framed = w.value("framed", false);
    c.props = w.value("props", json::object());
    r.seeded = w.value("seeded", false);
    r.hung = w.value("hung", false);
    r.replyDelayMs = w.value("replyDelayMs", std::int64_t{0});
    r.hasAnswers = w.contains("answers");
    c.raw = w;
    model->index.Put(r.hwnd, model->recs.size());
    if (r.parent == 0) {
      r.zPos = model->topLevel.size();
      model->topLevel.push_back(model->recs.size());
      model->topLevelHandles.push_back(r.hwnd);
      model->topLevelBoxes.push_back({r.rect, r.style});
    } else {
      model->children.push_back(model->recs.size());
    }
    model->recs.push_back(std::move(r));
    model->cold.push_back(std::move(c));
  }
  // The buffer is complete: the views into it stay put from here on.
  for (std::size_t i = 0; i < model->recs.size(); ++i)
    model->recs[i].title = std::u16string_view(model->titles).substr(titleAt[i].first, titleAt[i].second);
  // A child is visible only while its parents are (a parent not in the table ends the chain).
  model->shown.resize(model->recs.size());
  for (std::size_t i = 0; i < model->recs.size(); ++i) {
    const Rec* r = &model->recs[i];
    bool shown = true;
    for (int guard = 0; r && guard < 64; ++guard) {
      if (!(r->style & WS_VISIBLE)) {
        shown = false;
        break;
      }
      r = r->parent ? model->Find(r->parent) : nullptr;
    }
    model->shown[i] = shown;
  }
  if (auto c = t.value("cursor", json()); c.is_array() && c.size() == 2)
    model->cursor = POINT{c[0].get<LONG>(), c[1].get<LONG>()};
  model->foreground = t.value("foreground", std::uintptr_t{0});
  *cache = model;
  seen = std::move(model);
}

// The generation this thread last saw, refreshed first when the table changed. The fast path
// reads a trivially destructible thread-local, so it needs no initialisation check; `SeenOwner`
// holds what it points to and clears it when the thread ends.
struct Seen {
  const Model* model = nullptr;
  std::uint64_t underRoot = 0;  // the root generation the model's table was found at
};
thread_local Seen tSeen;
struct SeenOwner {
  std::shared_ptr<const Model> model;
  ~SeenOwner() { tSeen = {}; }
};
SeenOwner& ThisOwner() { return detail::UntilThreadEnd<SeenOwner>::Get(); }

[[gnu::noinline]] const Model& RefreshSeen(std::uint64_t rootGeneration) {
  auto& seen = ThisOwner().model;
  auto& table = wi::WindowTable();
  const std::uint64_t key = table.ChangeCount();
  if (!seen || seen->generation != key || seen->table != &table) Refresh(seen, table, key);
  tSeen = {seen.get(), rootGeneration};
  return *seen;
}

// The model for a look-up that calls nothing else of the model while it holds the reference (or
// pointers into it); it takes no lock and no reference count.
inline const Model& CurrentModel() {
  // Every write by any process bumps the table's shared change counter: one load tells a change.
  const std::uint64_t rootGeneration = sim::RootGeneration();
  const Seen& s = tSeen;
  if (s.model && s.underRoot == rootGeneration && s.model->table->ChangeCount() == s.model->generation) [[likely]]
    return *s.model;
  return RefreshSeen(rootGeneration);
}

const std::shared_ptr<const Model>& CurrentRef() {
  CurrentModel();
  return ThisOwner().model;
}

std::shared_ptr<const Model> Current() { return CurrentRef(); }

const Rec* Lookup(const Model& m, HWND h) {
  const Rec* r = m.Find(V(h));
  if (!r) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return r;
}

// Changes a window's table entry; false when the window is unknown.
bool UpdateEntry(HWND h, const std::function<void(json&, json& table)>& fn) {
  bool found = false;
  wi::WindowTable().Update([&](json& t) {
    auto& ws = t["windows"];
    if (!ws.is_array()) return;
    for (auto& w : ws) {
      if (w.value("hwnd", std::uintptr_t{0}) == V(h)) {
        found = true;
        fn(w, t);
        return;
      }
    }
  });
  if (!found) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return found;
}

// Style changes of this process's windows go through the window data, so the owner's copy agrees.
bool SetStyleBits(HWND h, DWORD set, DWORD clear, bool ex = false) {
  int index = ex ? GWL_EXSTYLE : GWL_STYLE;
  if (wi::IsLocalWindow(h)) {
    DWORD old = static_cast<DWORD>(GetWindowLongPtrW(h, index));
    DWORD now = (old | set) & ~clear;
    if (now != old) SetWindowLongPtrW(h, index, static_cast<LONG_PTR>(static_cast<LONG>(now)));
    return true;
  }
  return UpdateEntry(h, [&](json& w, json&) {
    DWORD old = w.value(ex ? "exStyle" : "style", DWORD{0});
    DWORD now = (old | set) & ~clear;
    w[ex ? "exStyle" : "style"] = now;
    if (!ex) w["visible"] = (now & WS_VISIBLE) != 0;
  });
}

void MoveToFront(json& t, HWND h) {
  auto& ws = t["windows"];
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->value("hwnd", std::uintptr_t{0}) == V(h)) {
      json e = *it;
      ws.erase(it);
      ws.insert(ws.begin(), e);
      return;
    }
  }
}

void MoveToBack(json& t, HWND h) {
  auto& ws = t["windows"];
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->value("hwnd", std::uintptr_t{0}) == V(h)) {
      json e = *it;
      ws.erase(it);
      ws.push_back(e);
      return;
    }
  }
}

bool IsDescendant(const Model& m, const Rec& r, std::uintptr_t ancestor) {
  std::uintptr_t p = r.parent;
  for (int guard = 0; p && guard < 64; ++guard) {
    if (p == ancestor) return true;
    const Rec* pr = m.Find(p);
    if (!pr) return false;
    p = pr->parent;
  }
  return false;
}

std::string Narrow(LPCSTR s) { return s ? std::string(s) : std::string(); }


}  // namespace

namespace procimpl::win {

std::shared_ptr<const json> CachedEntry(std::uintptr_t hwnd) {
  auto m = Current();
  const Rec* r = m->Find(hwnd);
  if (!r) return nullptr;
  // Shares the parsed table instead of copying the entry.
  return std::shared_ptr<const json>(m, &m->Cold(r).raw);
}

std::shared_ptr<const EntryFacts> CachedFacts(std::uintptr_t hwnd) {
  auto m = Current();
  const Rec* r = m->Find(hwnd);
  if (!r) return nullptr;
  return std::shared_ptr<const EntryFacts>(m, static_cast<const EntryFacts*>(r));
}

const EntryFacts* FactsView(std::uintptr_t hwnd) {
  const Rec* r = CurrentModel().Find(hwnd);
  return r;
}

std::uintptr_t CachedForeground() {
  auto m = Current();
  return m->foreground && m->Find(m->foreground) ? m->foreground : 0;
}

}  // namespace procimpl::win

BOOL EnumWindows(WNDENUMPROC fn, LPARAM lParam) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto m = Current();
  for (std::uintptr_t h : m->topLevelHandles)
    if (!fn(H(h), lParam)) break;
  return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lParam) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto m = Current();
  bool all = !parent || V(parent) == kDesktop;
  for (std::size_t i : m->children) {
    const Rec& r = m->recs[i];
    if (!all && !IsDescendant(*m, r, V(parent))) continue;
    if (!fn(H(r.hwnd), lParam)) break;
  }
  return TRUE;
}

HWND GetWindow(HWND hWnd, UINT cmd) {
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return nullptr;
  switch (cmd) {
    case GW_OWNER:
      return H(r->owner);
    case GW_HWNDFIRST:
    case GW_HWNDLAST:
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      if (r->parent != 0) {
        // Siblings among the children of the same parent, in table order.
        std::vector<std::uintptr_t> sib;
        for (const auto& x : m.recs)
          if (x.parent == r->parent) sib.push_back(x.hwnd);
        auto it = std::find(sib.begin(), sib.end(), r->hwnd);
        std::size_t pos = static_cast<std::size_t>(it - sib.begin());
        if (cmd == GW_HWNDFIRST) return H(sib.front());
        if (cmd == GW_HWNDLAST) return H(sib.back());
        if (cmd == GW_HWNDNEXT) return pos + 1 < sib.size() ? H(sib[pos + 1]) : nullptr;
        return pos > 0 ? H(sib[pos - 1]) : nullptr;
      }
      std::size_t pos = r->zPos;
      if (cmd == GW_HWNDFIRST) return H(m.recs[m.topLevel.front()].hwnd);
      if (cmd == GW_HWNDLAST) return H(m.recs[m.topLevel.back()].hwnd);
      if (cmd == GW_HWNDNEXT) return pos + 1 < m.topLevel.size() ? H(m.recs[m.topLevel[pos + 1]].hwnd) : nullptr;
      return pos > 0 ? H(m.recs[m.topLevel[pos - 1]].hwnd) : nullptr;
    }
    case GW_CHILD:
      for (const auto& x : m.recs)
        if (x.parent == r->hwnd) return H(x.hwnd);
      return nullptr;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND GetParent(HWND hWnd) {
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return nullptr;
  if (r->parent) return H(r->parent);
  if (r->style & WS_POPUP) return H(r->owner);
  return nullptr;
}

HWND GetAncestor(HWND hWnd, UINT flags) {
  if (V(hWnd) == kDesktop) return nullptr;
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return nullptr;
  if (flags == GA_PARENT) return r->parent ? H(r->parent) : H(kDesktop);
  const Rec* cur = r;
  for (int guard = 0; cur->parent && guard < 64; ++guard) {
    const Rec* p = m.Find(cur->parent);
    if (!p) break;
    cur = p;
  }
  if (flags == GA_ROOTOWNER) {
    for (int guard = 0; cur->owner && guard < 64; ++guard) {
      const Rec* o = m.Find(cur->owner);
      if (!o) break;
      cur = o;
    }
  }
  return H(cur->hwnd);
}

BOOL IsWindowVisible(HWND hWnd) {
  if (V(hWnd) == kDesktop) return TRUE;
  const Model& m = CurrentModel();
  const auto i = m.index.Get(V(hWnd));
  return i && m.shown[*i] ? TRUE : FALSE;
}

BOOL IsIconic(HWND hWnd) {
  const Model& m = CurrentModel();
  const Rec* r = m.Find(V(hWnd));
  return r && (r->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hWnd) {
  const Model& m = CurrentModel();
  const Rec* r = m.Find(V(hWnd));
  return r && (r->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
  const Model& m = CurrentModel();
  const Rec* r = m.Find(V(hWnd));
  return r && !(r->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL IsWindowUnicode(HWND hWnd) { return IsWindow(hWnd); }

BOOL IsHungAppWindow(HWND) { return FALSE; }

BOOL IsTouchWindow(HWND, ULONG* pulFlags) {
  if (pulFlags) *pulFlags = 0;
  return FALSE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A frame the control side gave the window's content (GDI and capture tests) wins.
  if (auto f = detail::WindowFrameOf(hWnd)) {
    *lpRect = f->window;
    return TRUE;
  }
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return FALSE;
  *lpRect = r->rect;
  return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto f = detail::WindowFrameOf(hWnd)) {
    *lpRect = RECT{0, 0, f->client.right - f->client.left, f->client.bottom - f->client.top};
    return TRUE;
  }
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return FALSE;
  RECT whole = r->rect;
  if (r->framed) {
    // A program's own window: the rectangle less the frame its styles give.
    RECT f = detail::FrameOf(r->style, r->exStyle, false);
    whole = RECT{whole.left - f.left, whole.top - f.top, whole.right - f.right, whole.bottom - f.bottom};
    if (whole.right < whole.left) whole.right = whole.left;
    if (whole.bottom < whole.top) whole.bottom = whole.top;
  }
  RECT c = r->client.value_or(RECT{0, 0, whole.right - whole.left, whole.bottom - whole.top});
  *lpRect = RECT{0, 0, c.right - c.left, c.bottom - c.top};
  return TRUE;
}

static BOOL ShowImpl(HWND hWnd, int cmd);

namespace {
struct Landing {
  LONG dx = 0;
  LONG dy = 0;
  bool ignored = false;
};
// The control side's landing of moves for the window (ctl::SeededWindows::setLanding).
Landing LandingOf(HWND hWnd) {
  auto m = Current();
  const Rec* r = m->Find(V(hWnd));
  if (!r) return {};
  const json& raw = m->Cold(r).raw;
  auto it = raw.find("landing");
  if (it == raw.end() || !it->is_object()) return {};
  return Landing{it->value("dx", LONG{0}), it->value("dy", LONG{0}), it->value("ignored", false)};
}
}  // namespace

BOOL GetWindowInfo(HWND hWnd, WINDOWINFO* pwi) {
  if (!pwi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("GetWindowInfo", hWnd)) {
    SetLastError(*code);
    return FALSE;
  }
  RECT window{}, client{};
  if (!GetWindowRect(hWnd, &window) || !GetClientRect(hWnd, &client)) return FALSE;
  // One look-up for the rest, the foreground window's included: a layout snapshot asks this of
  // every window.
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return FALSE;
  const DWORD size = pwi->cbSize;
  *pwi = WINDOWINFO{};
  pwi->cbSize = size;
  pwi->rcWindow = window;
  // The client area sits inside the frame the styles give; a frameless window's client is its rectangle.
  RECT f = detail::FrameOf(r->style, r->exStyle, false);
  LONG left = window.left - f.left, top = window.top - f.top;
  if (!r->framed) left = window.left, top = window.top;
  pwi->rcClient = RECT{left, top, left + (client.right - client.left), top + (client.bottom - client.top)};
  pwi->dwStyle = r->style;
  pwi->dwExStyle = r->exStyle;
  const bool foreground = m.foreground == V(hWnd);  // GetForegroundWindow() == hWnd: it is in the table
  pwi->dwWindowStatus = foreground ? WS_ACTIVECAPTION : 0;
  pwi->cxWindowBorders = static_cast<UINT>(-f.left);
  pwi->cyWindowBorders = static_cast<UINT>(f.bottom);
  pwi->wCreatorVersion = 0x0A00;
  return TRUE;
}

static BOOL MoveImpl(HWND hWnd, HWND after, int X, int Y, int cx, int cy, UINT flags);

BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* wp) {
  if (!wp) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return FALSE;
  *wp = WINDOWPLACEMENT{};
  wp->length = sizeof(WINDOWPLACEMENT);
  wp->showCmd = (r->style & WS_MINIMIZE) ? SW_SHOWMINIMIZED : (r->style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  wp->flags = r->placementFlags;
  wp->ptMinPosition = r->minPosition;
  wp->ptMaxPosition = r->maxPosition;
  wp->rcNormalPosition = r->normal.value_or(r->rect);
  return TRUE;
}

BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* wp) {
  if (!wp) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const RECT& asked = wp->rcNormalPosition;
  std::vector<std::int64_t> args{wp->flags,           wp->showCmd,         wp->ptMinPosition.x, wp->ptMinPosition.y,
                                 wp->ptMaxPosition.x, wp->ptMaxPosition.y, asked.left,          asked.top,
                                 asked.right,         asked.bottom};
  if (auto code = sim::Injected("SetWindowPlacement", hWnd)) {
    wi::Record("SetWindowPlacement", V(hWnd), 0, FALSE, std::move(args));
    SetLastError(*code);
    return FALSE;
  }
  const Landing landing = LandingOf(hWnd);
  if (landing.ignored) {
    bool exists = IsWindow(hWnd) != FALSE;
    wi::Record("SetWindowPlacement", V(hWnd), 0, exists ? TRUE : FALSE, std::move(args));
    return exists ? TRUE : FALSE;
  }
  const RECT n{wp->rcNormalPosition.left + landing.dx, wp->rcNormalPosition.top + landing.dy,
               wp->rcNormalPosition.right + landing.dx, wp->rcNormalPosition.bottom + landing.dy};
  bool found = UpdateEntry(hWnd, [&](json& w, json&) {
    w["normal"] = JsonOf(n);
    w["placement"] = json{{"flags", wp->flags},
                          {"min", json::array({wp->ptMinPosition.x, wp->ptMinPosition.y})},
                          {"max", json::array({wp->ptMaxPosition.x, wp->ptMaxPosition.y})}};
  });
  wi::Record("SetWindowPlacement", V(hWnd), 0, found ? TRUE : FALSE, std::move(args));
  if (!found) return FALSE;
  ShowImpl(hWnd, static_cast<int>(wp->showCmd));
  // A window left in the normal state stands at its normal rectangle; the flags are the ones asked.
  const bool normal = !IsIconic(hWnd) && !IsZoomed(hWnd);
  UpdateEntry(hWnd, [&](json& w, json&) {
    if (normal) w["rect"] = JsonOf(n);
    w["placement"]["flags"] = wp->flags;
  });
  return TRUE;
}

// Puts a top-level window where Windows puts it in its new show state: minimized at (-32000,
// -32000), maximized over its monitor's work area, normal at its normal rectangle. The placement
// remembers that a maximized window was minimized (restored, it is maximized again).
static void PlaceForState(HWND hWnd, const Rec& r, const RECT& normal, bool minimized, bool maximized) {
  if (r.parent != 0) return;
  const bool restoreToMax = minimized && ((r.style & WS_MAXIMIZE) || ((r.style & WS_MINIMIZE) &&
                                                                       (r.placementFlags & WPF_RESTORETOMAXIMIZED)));
  const RECT rect = minimized   ? detail::IconicRect()
                    : maximized ? detail::MaximizedRect(normal, r.style, r.exStyle)
                                : normal;
  UpdateEntry(hWnd, [&](json& w, json&) {
    w["rect"] = JsonOf(rect);
    json& p = w["placement"];
    if (!p.is_object()) p = json{{"flags", 0u}, {"min", json::array({-1, -1})}, {"max", json::array({-1, -1})}};
    UINT flags = p.value("flags", UINT{0});
    flags = restoreToMax ? (flags | WPF_RESTORETOMAXIMIZED) : (flags & ~static_cast<UINT>(WPF_RESTORETOMAXIMIZED));
    p["flags"] = flags;
  });
}

static BOOL ShowImpl(HWND hWnd, int cmd) {
  auto m = Current();
  const Rec* r = Lookup(*m, hWnd);
  if (!r) return FALSE;
  BOOL was = (r->style & WS_VISIBLE) ? TRUE : FALSE;
  RECT normal = r->normal.value_or(r->rect);
  bool wasMinOrMax = (r->style & (WS_MINIMIZE | WS_MAXIMIZE)) != 0;
  switch (cmd) {
    case SW_HIDE:
      SetStyleBits(hWnd, 0, WS_VISIBLE);
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
      if (!wasMinOrMax) UpdateEntry(hWnd, [&](json& w, json&) { w["normal"] = JsonOf(normal); });
      SetStyleBits(hWnd, WS_MINIMIZE | WS_VISIBLE, WS_MAXIMIZE);
      PlaceForState(hWnd, *r, normal, true, false);
      break;
    case SW_SHOWMAXIMIZED: {
      if (!wasMinOrMax) UpdateEntry(hWnd, [&](json& w, json&) { w["normal"] = JsonOf(normal); });
      SetStyleBits(hWnd, WS_MAXIMIZE | WS_VISIBLE, WS_MINIMIZE);
      PlaceForState(hWnd, *r, normal, false, true);
      break;
    }
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      // A minimized window that was maximized comes back maximized.
      if ((r->style & WS_MINIMIZE) && (r->placementFlags & WPF_RESTORETOMAXIMIZED) && r->parent == 0) {
        SetStyleBits(hWnd, WS_MAXIMIZE | WS_VISIBLE, WS_MINIMIZE);
        PlaceForState(hWnd, *r, normal, false, true);
        break;
      }
      SetStyleBits(hWnd, WS_VISIBLE, WS_MINIMIZE | WS_MAXIMIZE);
      if (wasMinOrMax) PlaceForState(hWnd, *r, normal, false, false);
      break;
    default:
      SetStyleBits(hWnd, WS_VISIBLE, 0);
      break;
  }
  return was;
}

BOOL ShowWindow(HWND hWnd, int cmd) {
  BOOL was = ShowImpl(hWnd, cmd);
  wi::Record("ShowWindow", V(hWnd), cmd, was);
  return was;
}

BOOL ShowWindowAsync(HWND hWnd, int cmd) {
  if (auto code = sim::Injected("ShowWindowAsync", hWnd, cmd)) {
    wi::Record("ShowWindowAsync", V(hWnd), cmd, FALSE);
    SetLastError(*code);
    return FALSE;
  }
  if (!IsWindow(hWnd)) {
    wi::Record("ShowWindowAsync", V(hWnd), cmd, FALSE);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  ShowImpl(hWnd, cmd);
  wi::Record("ShowWindowAsync", V(hWnd), cmd, TRUE);
  return TRUE;
}

static BOOL MoveImpl(HWND hWnd, HWND after, int X, int Y, int cx, int cy, UINT flags) {
  if (!IsWindow(hWnd) || V(hWnd) == kDesktop) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const Landing landing = LandingOf(hWnd);
  if (landing.ignored) return TRUE;
  X += landing.dx;
  Y += landing.dy;
  if (!(flags & SWP_NOZORDER)) {
    if (after == HWND_TOPMOST) SetStyleBits(hWnd, WS_EX_TOPMOST, 0, true);
    if (after == HWND_NOTOPMOST) SetStyleBits(hWnd, 0, WS_EX_TOPMOST, true);
  }
  if (flags & SWP_SHOWWINDOW) SetStyleBits(hWnd, WS_VISIBLE, 0);
  if (flags & SWP_HIDEWINDOW) SetStyleBits(hWnd, 0, WS_VISIBLE);
  RECT moved{};
  DWORD owner = 0;
  bool ok = UpdateEntry(hWnd, [&](json& w, json& t) {
    owner = w.value("pid", DWORD{0});
    RECT r = RectOf(w.value("rect", json()));
    if (!(flags & SWP_NOMOVE)) {
      LONG wdt = r.right - r.left, hgt = r.bottom - r.top;
      r = RECT{X, Y, X + wdt, Y + hgt};
    }
    if (!(flags & SWP_NOSIZE)) {
      r.right = r.left + cx;
      r.bottom = r.top + cy;
      w.erase("client");
    }
    w["rect"] = JsonOf(r);
    // A normal window's restored rectangle is where it stands.
    if (!(w.value("style", DWORD{0}) & (WS_MINIMIZE | WS_MAXIMIZE))) w["normal"] = JsonOf(r);
    moved = r;
    if (!(flags & SWP_NOZORDER)) {
      if (after == HWND_TOP || after == HWND_TOPMOST) MoveToFront(t, hWnd);
      if (after == HWND_BOTTOM) MoveToBack(t, hWnd);
    }
  });
  if (!ok) return FALSE;
  // The owner hears of the change: at once on its own thread, else through its queue or channel.
  auto wp = std::make_shared<WINDOWPOS>(WINDOWPOS{hWnd, after, moved.left, moved.top, moved.right - moved.left,
                                                  moved.bottom - moved.top, flags});
  if (!detail::NotifyLocal(hWnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(wp.get()), wp)) {
    detail::ChannelSend(owner, json{{"op", "windowposchanged"},
                                    {"hwnd", V(hWnd)},
                                    {"after", reinterpret_cast<std::intptr_t>(after)},
                                    {"x", wp->x},
                                    {"y", wp->y},
                                    {"cx", wp->cx},
                                    {"cy", wp->cy},
                                    {"flags", flags}}
                                   .dump());
  }
  return TRUE;
}

BOOL SetWindowPos(HWND hWnd, HWND after, int X, int Y, int cx, int cy, UINT flags) {
  std::vector<std::int64_t> args{I(after), X, Y, cx, cy, flags};
  if (auto code = sim::Injected("SetWindowPos", hWnd, flags)) {
    wi::Record("SetWindowPos", V(hWnd), 0, FALSE, std::move(args));
    SetLastError(*code);
    return FALSE;
  }
  BOOL ok = MoveImpl(hWnd, after, X, Y, cx, cy, flags);
  wi::Record("SetWindowPos", V(hWnd), 0, ok, std::move(args));
  return ok;
}

// Window-position batches live in this process; a handle names one batch until it is ended,
// failed, or handed on by DeferWindowPos.
namespace {

struct DeferredMove {
  HWND hwnd;
  HWND after;
  int x, y, cx, cy;
  UINT flags;
};

struct Batches {
  std::mutex m;
  std::uintptr_t next = 0x5D000;
  bool renew = false;
  std::unordered_map<std::uintptr_t, std::vector<DeferredMove>> open;
};

Batches& B() {
  static Batches* b = new Batches;
  return *b;
}

}  // namespace

namespace procimpl::win {

void RenewDeferHandles(bool renew) {
  std::lock_guard<std::mutex> g(B().m);
  B().renew = renew;
}

std::size_t OpenDeferBatches() {
  std::lock_guard<std::mutex> g(B().m);
  return B().open.size();
}

}  // namespace procimpl::win

HDWP BeginDeferWindowPos(int n) {
  std::uintptr_t h = 0;
  if (auto code = sim::Injected("BeginDeferWindowPos", n)) {
    SetLastError(*code);
  } else if (n < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    std::lock_guard<std::mutex> g(B().m);
    h = (B().next += 4);
    B().open[h];
  }
  wi::Record("BeginDeferWindowPos", h, n, h != 0);
  return reinterpret_cast<HDWP>(h);
}

HDWP DeferWindowPos(HDWP batch, HWND hWnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto key = reinterpret_cast<std::uintptr_t>(batch);
  std::uintptr_t out = 0;
  std::optional<DWORD> error;
  if (auto code = sim::Injected("DeferWindowPos", hWnd, flags)) error = *code;
  else if (!IsWindow(hWnd) || V(hWnd) == kDesktop) error = ERROR_INVALID_WINDOW_HANDLE;
  {
    std::lock_guard<std::mutex> g(B().m);
    auto it = B().open.find(key);
    if (it == B().open.end()) {
      error = ERROR_INVALID_HANDLE;
    } else if (error) {
      B().open.erase(it);  // a failing call frees the batch
    } else {
      it->second.push_back({hWnd, after, x, y, cx, cy, flags});
      out = key;
      if (B().renew) {
        out = (B().next += 4);
        B().open[out] = std::move(it->second);
        B().open.erase(key);
      }
    }
  }
  if (error) SetLastError(*error);
  wi::Record("DeferWindowPos", V(hWnd), static_cast<std::int64_t>(out), out != 0,
             {static_cast<std::int64_t>(key), I(after), x, y, cx, cy, flags});
  return reinterpret_cast<HDWP>(out);
}

BOOL EndDeferWindowPos(HDWP batch) {
  auto key = reinterpret_cast<std::uintptr_t>(batch);
  std::vector<DeferredMove> moves;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(B().m);
    if (auto it = B().open.find(key); it != B().open.end()) {
      moves = std::move(it->second);
      B().open.erase(it);
      found = true;
    }
  }
  if (!found) {
    wi::Record("EndDeferWindowPos", key, 0, FALSE);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto code = sim::Injected("EndDeferWindowPos", moves.size())) {
    wi::Record("EndDeferWindowPos", key, static_cast<std::int64_t>(moves.size()), FALSE);
    SetLastError(*code);
    return FALSE;
  }
  BOOL ok = TRUE;
  for (const auto& mv : moves)
    if (!MoveImpl(mv.hwnd, mv.after, mv.x, mv.y, mv.cx, mv.cy, mv.flags)) ok = FALSE;
  wi::Record("EndDeferWindowPos", key, static_cast<std::int64_t>(moves.size()), ok);
  return ok;
}

// The window is checked and the call recorded.
static BOOL RecordPaint(const char* call, HWND hWnd, const RECT* rect, std::int64_t value) {
  BOOL ok = (hWnd == nullptr || IsWindow(hWnd)) ? TRUE : FALSE;
  if (!ok) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  std::vector<std::int64_t> args;
  if (rect) args = {rect->left, rect->top, rect->right, rect->bottom};
  wi::Record(call, V(hWnd), value, ok, std::move(args));
  return ok;
}

BOOL RedrawWindow(HWND hWnd, const RECT* update, HRGN, UINT flags) { return RecordPaint("RedrawWindow", hWnd, update, flags); }

// The window's own thread then gets WM_PAINT when its queue is empty.
BOOL InvalidateRect(HWND hWnd, const RECT* rect, BOOL erase) {
  BOOL ok = RecordPaint("InvalidateRect", hWnd, rect, erase);
  if (ok && hWnd) detail::InvalidatePaint(hWnd);
  return ok;
}

BOOL BringWindowToTop(HWND hWnd) {
  BOOL ok = UpdateEntry(hWnd, [&](json&, json& t) { MoveToFront(t, hWnd); }) ? TRUE : FALSE;
  wi::Record("BringWindowToTop", V(hWnd), 0, ok);
  return ok;
}

HWND SetActiveWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    wi::Record("SetActiveWindow", V(hWnd), 0, FALSE);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  wi::Record("SetActiveWindow", V(hWnd), 0, TRUE);
  return GetForegroundWindow();
}

HWND SetFocus(HWND hWnd) {
  if (hWnd && !IsWindow(hWnd)) {
    wi::Record("SetFocus", V(hWnd), 0, FALSE);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // The focus change is a message the window's thread must take: while a seeded window is hung the
  // caller waits (looking again every 50 ms of platform time).
  for (;;) {
    auto e = wi::CachedEntry(V(hWnd));
    if (!e || !e->value("seeded", false) || !e->value("hung", false)) break;
    this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wi::Record("SetFocus", V(hWnd), 0, TRUE);
  return GetForegroundWindow();
}

BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL attach) {
  BOOL ok = TRUE;
  if (idAttach == 0 || idAttachTo == 0 || idAttach == idAttachTo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    ok = FALSE;
  }
  wi::Record("AttachThreadInput", idAttach, attach, ok, {idAttachTo});
  return ok;
}

int GetClassNameW(HWND hWnd, LPWSTR out, int n) {
  if (!out || n <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return 0;
  const std::u16string& cls = m.Cold(r).cls;
  std::size_t k = std::min<std::size_t>(cls.size(), static_cast<std::size_t>(n - 1));
  std::copy(cls.begin(), cls.begin() + static_cast<std::ptrdiff_t>(k), out);
  out[k] = u'\0';
  return static_cast<int>(k);
}

int GetClassNameA(HWND hWnd, LPSTR out, int n) {
  if (!out || n <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return 0;
  std::string c = sim::Narrow(m.Cold(r).cls);
  std::size_t k = std::min<std::size_t>(c.size(), static_cast<std::size_t>(n - 1));
  std::memcpy(out, c.data(), k);
  out[k] = '\0';
  return static_cast<int>(k);
}

ULONG_PTR GetClassLongPtrW(HWND hWnd, int nIndex) {
  const Model& m = CurrentModel();
  const Rec* r = Lookup(m, hWnd);
  if (!r) return 0;
  switch (nIndex) {
    case GCLP_HICON: return m.Cold(r).raw.value("classIcon", ULONG_PTR{0});
    case GCLP_HICONSM: return m.Cold(r).raw.value("classIconSm", ULONG_PTR{0});
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
}

LONG GetWindowLongW(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex)); }
LONG GetWindowLongA(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrA(hWnd, nIndex)); }

HANDLE GetPropA(HWND hWnd, LPCSTR name) {
  const Model& m = CurrentModel();
  const Rec* r = m.Find(V(hWnd));
  if (!r || !name) return nullptr;
  const json& props = m.Cold(r).props;
  auto it = props.find(Narrow(name));
  if (it == props.end() || !it->is_number_unsigned()) return nullptr;
  return reinterpret_cast<HANDLE>(it->get<std::uintptr_t>());
}

HANDLE GetPropW(HWND hWnd, LPCWSTR name) {
  if (!name) return nullptr;
  std::string n = sim::Narrow(name);
  return GetPropA(hWnd, n.c_str());
}

BOOL SetPropA(HWND hWnd, LPCSTR name, HANDLE data) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return UpdateEntry(hWnd, [&](json& w, json&) { w["props"][Narrow(name)] = reinterpret_cast<std::uintptr_t>(data); })
             ? TRUE
             : FALSE;
}

BOOL SetPropW(HWND hWnd, LPCWSTR name, HANDLE data) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string n = sim::Narrow(name);
  return SetPropA(hWnd, n.c_str(), data);
}

HANDLE RemovePropA(HWND hWnd, LPCSTR name) {
  HANDLE old = GetPropA(hWnd, name);
  if (old) UpdateEntry(hWnd, [&](json& w, json&) { w["props"].erase(Narrow(name)); });
  return old;
}

HWND WindowFromPoint(POINT pt) {
  auto m = Current();
  auto inside = [&](const RECT& r) { return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom; };
  for (std::size_t k = 0; k < m->topLevel.size(); ++k) {
    const Model::HitBox& box = m->topLevelBoxes[k];
    if (!(box.style & WS_VISIBLE) || (box.style & WS_MINIMIZE) || !inside(box.rect)) continue;
    // The deepest visible child under the point.
    const Rec* best = &m->recs[m->topLevel[k]];
    bool descended = true;
    while (descended) {
      descended = false;
      for (std::size_t ci : m->children) {
        const Rec& c = m->recs[ci];
        if (c.parent == best->hwnd && (c.style & WS_VISIBLE) && inside(c.rect)) {
          best = &c;
          descended = true;
          break;
        }
      }
    }
    return H(best->hwnd);
  }
  return nullptr;
}

BOOL ScreenToClient(HWND hWnd, POINT* pt) {
  if (!pt) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto m = Current();
  const Rec* r = Lookup(*m, hWnd);
  if (!r) return FALSE;
  RECT c = r->client.value_or(r->rect);
  pt->x -= c.left;
  pt->y -= c.top;
  return TRUE;
}

BOOL ClientToScreen(HWND hWnd, POINT* pt) {
  if (!pt) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("ClientToScreen", hWnd)) {
    SetLastError(*code);
    return FALSE;
  }
  // The client area's origin, as GetClientRect measures the area.
  if (auto f = detail::WindowFrameOf(hWnd)) {
    pt->x += f->client.left;
    pt->y += f->client.top;
    return TRUE;
  }
  auto m = Current();
  const Rec* r = Lookup(*m, hWnd);
  if (!r) return FALSE;
  POINT origin{r->rect.left, r->rect.top};
  if (r->client) {
    origin = POINT{r->client->left, r->client->top};
  } else if (r->framed) {
    RECT f = detail::FrameOf(r->style, r->exStyle, false);
    origin = POINT{r->rect.left - f.left, r->rect.top - f.top};
  }
  pt->x += origin.x;
  pt->y += origin.y;
  return TRUE;
}

BOOL GetCursorPos(POINT* pt) {
  if (!pt) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pt = Current()->cursor;
  return TRUE;
}

BOOL SetCursorPos(int X, int Y) {
  wi::WindowTable().Update([&](json& t) { t["cursor"] = json::array({X, Y}); });
  return TRUE;
}

HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attr, PVOID out, DWORD size) {
  if (!out) return E_POINTER;
  const Model& m = CurrentModel();
  const Rec* r = m.Find(V(hwnd));
  if (!r) return E_HANDLE;
  if (attr == DWMWA_CLOAKED) {
    if (size != sizeof(DWORD)) return E_INVALIDARG;
    DWORD v = r->cloaked ? DWM_CLOAKED_APP : 0;
    std::memcpy(out, &v, sizeof v);
    return S_OK;
  }
  if (attr == DWMWA_EXTENDED_FRAME_BOUNDS) {
    if (size != sizeof(RECT)) return E_INVALIDARG;
    RECT v = r->frame.value_or(r->rect);
    std::memcpy(out, &v, sizeof v);
    return S_OK;
  }
  return E_INVALIDARG;
}

LONG GetPackageFamilyName(HANDLE hProcess, UINT32* length, LPWSTR name) {
  if (!length) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  DWORD pid = GetProcessId(hProcess);
  if (pid == 0) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  std::optional<json> rec = pid == GetCurrentProcessId() ? std::optional<json>(sim::SelfRecord()) : sim::ReadProcessRecord(pid);
  std::u16string family = rec ? sim::Widen(rec->value("packageFamilyName", std::string())) : std::u16string();
  if (family.empty()) {
    *length = 0;
    return APPMODEL_ERROR_NO_PACKAGE;
  }
  UINT32 need = static_cast<UINT32>(family.size() + 1);
  if (!name || *length < need) {
    *length = need;
    return static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(family.begin(), family.end(), name);
  name[family.size()] = u'\0';
  *length = need;
  return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace w32
