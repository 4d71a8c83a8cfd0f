#include "internal/display_world.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <map>
#include <mutex>

#include "w32/clock.h"
#include "w32/ctl/display.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "internal/thread_end.h"

namespace w32::sim::display {

namespace {

using nlohmann::json;

std::mutex g_docMutex;

// One document per root, never destroyed: the stand-in's own threads (device notifications) may
// read the topology while the process runs its exit handlers, and a thread's look-up keeps a
// pointer to its root's document.
SharedJson& DocOf(const std::filesystem::path* root) {
  static auto* docs = new std::map<const std::filesystem::path*, std::unique_ptr<SharedJson>>;
  auto& d = (*docs)[root];
  if (!d) d = std::make_unique<SharedJson>(std::filesystem::path("display") / "topology.json");
  return *d;
}

// The root can change between tests of one process: follow it.
SharedJson& Doc() { return DocOf(&RootRef()); }

std::unique_ptr<SharedJson>& g_changes = *new std::unique_ptr<SharedJson>;
const std::filesystem::path* g_changesRoot = nullptr;
constexpr std::size_t kKeptTransitions = 32;

// The applied changes every process hears of, beside the topology.
SharedJson& Changes() {
  const std::filesystem::path* root = &RootRef();
  if (!g_changes || g_changesRoot != root) {
    g_changes = std::make_unique<SharedJson>(std::filesystem::path("display") / "changes.json");
    g_changesRoot = root;
  }
  return *g_changes;
}

json LuidJson(const LUID& l) { return json{{"low", l.LowPart}, {"high", l.HighPart}}; }
LUID LuidFrom(const json& j) {
  LUID l{};
  l.LowPart = j.value("low", 0u);
  l.HighPart = j.value("high", 0);
  return l;
}

std::string Hex(const std::vector<BYTE>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (BYTE x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}
std::vector<BYTE> Unhex(const std::string& s) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::vector<BYTE> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<BYTE>(v(s[i]) * 16 + v(s[i + 1])));
  return b;
}

json ModeJson(const Mode& m) { return json::array({m.width, m.height, m.hz}); }
Mode ModeFrom(const json& j) {
  Mode m;
  if (j.is_array() && j.size() == 3) {
    m.width = j[0].get<UINT32>();
    m.height = j[1].get<UINT32>();
    m.hz = j[2].get<UINT32>();
  }
  return m;
}

}  // namespace

json ToJson(const World& w) {
  json j = json::object();
  j["adapters"] = json::array();
  for (const auto& a : w.adapters) {
    json ja{{"luid", LuidJson(a.luid)}, {"description", a.description}, {"pnpId", a.pnpId}, {"devicePath", a.devicePath}};
    ja["sources"] = json::array();
    for (const auto& s : a.sources)
      ja["sources"].push_back(json{{"id", s.id}, {"gdi", s.gdi}, {"monitor", s.monitor}, {"x", s.x}, {"y", s.y},
                                   {"width", s.width}, {"height", s.height}});
    j["adapters"].push_back(std::move(ja));
  }
  j["targets"] = json::array();
  for (const auto& t : w.targets) {
    json jt{{"adapter", LuidJson(t.adapter)}, {"id", t.id}, {"available", t.available}, {"tech", t.tech},
            {"edid", Hex(t.edid)}, {"instance", t.instance}, {"connector", t.connector},
            {"devicePath", t.devicePath}, {"published", t.published}, {"publishAtNs", t.publishAtNs},
            {"mode", ModeJson(t.mode)}, {"dpiRecommended", t.dpiRecommended}, {"dpiMax", t.dpiMax},
            {"dpiRel", t.dpiRel}, {"taskbar", t.taskbar}};
    jt["modes"] = json::array();
    for (const auto& m : t.modes) jt["modes"].push_back(ModeJson(m));
    if (t.wmiBrightness || t.ddcBrightness)
      jt["brightness"] = json{{"wmi", t.wmiBrightness}, {"ddc", t.ddcBrightness}, {"level", t.brightness},
                              {"min", t.ddcMin}, {"max", t.ddcMax}};
    j["targets"].push_back(std::move(jt));
  }
  j["active"] = json::array();
  for (const auto& p : w.active)
    j["active"].push_back(json{{"adapter", LuidJson(p.adapter)}, {"source", p.source}, {"target", p.target}});
  j["pending"] = json::array();
  for (const auto& p : w.pending)
    j["pending"].push_back(json{{"gdi", p.gdi}, {"mode", ModeJson(p.mode)}, {"hasPosition", p.hasPosition},
                                {"x", p.x}, {"y", p.y}});
  j["topologyId"] = w.topologyId;
  j["nextGdi"] = w.nextGdi;
  j["nextMonitor"] = w.nextMonitor;
  j["nextInstance"] = w.nextInstance;
  j["devices"] = json::array();
  for (const auto& d : w.devices)
    j["devices"].push_back(
        json{{"adapter", LuidJson(d.adapter)}, {"target", d.target}, {"edid", Hex(d.edid)}, {"instance", d.instance}});
  return j;
}

World FromJson(const json& j) {
  World w;
  if (!j.is_object()) return w;
  if (auto it = j.find("adapters"); it != j.end())
    for (const auto& ja : *it) {
      Adapter a;
      a.luid = LuidFrom(ja.at("luid"));
      a.description = ja.value("description", "");
      a.pnpId = ja.value("pnpId", "");
      a.devicePath = ja.value("devicePath", "");
      for (const auto& js : ja.at("sources")) {
        Source s;
        s.id = js.value("id", 0u);
        s.gdi = js.value("gdi", 0u);
        s.monitor = js.value("monitor", std::uint64_t{0});
        s.x = js.value("x", 0);
        s.y = js.value("y", 0);
        s.width = js.value("width", 0u);
        s.height = js.value("height", 0u);
        a.sources.push_back(s);
      }
      w.adapters.push_back(std::move(a));
    }
  if (auto it = j.find("targets"); it != j.end())
    for (const auto& jt : *it) {
      Target t;
      t.adapter = LuidFrom(jt.at("adapter"));
      t.id = jt.value("id", 0u);
      t.available = jt.value("available", true);
      t.tech = jt.value("tech", 0u);
      t.edid = Unhex(jt.value("edid", ""));
      t.instance = jt.value("instance", 0u);
      t.connector = jt.value("connector", 0u);
      t.devicePath = jt.value("devicePath", "");
      t.published = jt.value("published", true);
      t.publishAtNs = jt.value("publishAtNs", std::int64_t{0});
      t.mode = ModeFrom(jt.value("mode", json::array()));
      t.dpiRecommended = jt.value("dpiRecommended", 0);
      t.dpiMax = jt.value("dpiMax", 11);
      t.dpiRel = jt.value("dpiRel", 0);
      t.taskbar = jt.value("taskbar", 48);
      if (auto m = jt.find("modes"); m != jt.end())
        for (const auto& jm : *m) t.modes.push_back(ModeFrom(jm));
      if (auto b = jt.find("brightness"); b != jt.end() && b->is_object()) {
        t.wmiBrightness = b->value("wmi", false);
        t.ddcBrightness = b->value("ddc", false);
        t.brightness = b->value("level", 100u);
        t.ddcMin = b->value("min", 0u);
        t.ddcMax = b->value("max", 100u);
      }
      w.targets.push_back(std::move(t));
    }
  if (auto it = j.find("active"); it != j.end())
    for (const auto& jp : *it) {
      ActivePath p;
      p.adapter = LuidFrom(jp.at("adapter"));
      p.source = jp.value("source", 0u);
      p.target = jp.value("target", 0u);
      w.active.push_back(p);
    }
  if (auto it = j.find("pending"); it != j.end())
    for (const auto& jp : *it) {
      Pending p;
      p.gdi = jp.value("gdi", 0u);
      p.mode = ModeFrom(jp.value("mode", json::array()));
      p.hasPosition = jp.value("hasPosition", false);
      p.x = jp.value("x", 0);
      p.y = jp.value("y", 0);
      w.pending.push_back(p);
    }
  w.topologyId = j.value("topologyId", 0u);
  w.nextGdi = j.value("nextGdi", 1u);
  w.nextMonitor = j.value("nextMonitor", 1u);
  w.nextInstance = j.value("nextInstance", 1u);
  if (auto it = j.find("devices"); it != j.end() && it->is_array())
    for (const auto& jd : *it) {
      DeviceNode d;
      d.adapter = LuidFrom(jd.at("adapter"));
      d.target = jd.value("target", 0u);
      d.edid = Unhex(jd.value("edid", ""));
      d.instance = jd.value("instance", 0u);
      w.devices.push_back(std::move(d));
    }
  return w;
}

std::shared_ptr<const World> Current() {
  std::lock_guard<std::mutex> lk(g_docMutex);
  // Parsed once per change of the document by any process of the root.
  static std::shared_ptr<const World>* cache = new std::shared_ptr<const World>;
  static SharedJson* cachedDoc = nullptr;
  static std::uint64_t cachedChange = 0;
  SharedJson& doc = Doc();
  const std::uint64_t change = doc.ChangeCount();
  if (*cache && cachedDoc == &doc && cachedChange == change) return *cache;
  *cache = std::make_shared<const World>(FromJson(doc.Read()));
  cachedDoc = &doc;
  cachedChange = change;
  return *cache;
}

World Load() { return *Current(); }

const std::vector<MonitorView>& CurrentMonitors() {
  // Asked once per window of a pass: each thread keeps the list of the document it last saw and
  // takes no lock while that document is unchanged.
  struct Seen {
    const std::filesystem::path* root = nullptr;
    SharedJson* doc = nullptr;
    std::uint64_t change = 0;
    std::vector<MonitorView> monitors;
  };
  Seen& seen = w32::detail::UntilThreadEnd<Seen>::Get();
  const std::filesystem::path* root = &RootRef();
  if (seen.doc == nullptr || seen.root != root) {
    std::lock_guard<std::mutex> lk(g_docMutex);
    seen.doc = &DocOf(root);
    seen.root = root;
    seen.change = 0;
    seen.monitors.clear();
  }
  // Read before the parse: a write in between leaves an older count, and the next call re-reads.
  const std::uint64_t change = seen.doc->ChangeCount();
  if (seen.change != change || change == 0) {
    seen.monitors = Monitors(*Current());
    seen.change = change;
  }
  return seen.monitors;
}

void Update(const std::function<void(World&)>& fn) {
  std::lock_guard<std::mutex> lk(g_docMutex);
  Doc().Update([&](json& doc) {
    const World before = FromJson(doc);
    World w = before;
    fn(w);
    Normalize(w);
    auto gen = doc.value("generation", std::uint64_t{0});
    doc = ToJson(w);
    doc["generation"] = gen;
    // Recorded under the topology's lock, so every process hears the changes in the order applied.
    if (MonitorsKey(before) != MonitorsKey(w))
      Changes().Update([&](json& c) {
        const std::uint64_t seq = c.value("seq", std::uint64_t{0}) + 1;
        c["seq"] = seq;
        auto& list = c["changes"];
        if (!list.is_array()) list = json::array();
        list.push_back({{"seq", seq}, {"before", ToJson(before)}, {"after", ToJson(w)}});
        if (list.size() > kKeptTransitions) list.erase(list.begin());
      });
  });
}

std::string MonitorsKey(const World& w, bool scales) {
  std::string out;
  for (const auto& m : Monitors(w)) {
    out += std::to_string(m.handle) + ":" + std::to_string(m.gdi) + ":" + std::to_string(m.rect.left) + "," +
           std::to_string(m.rect.top) + "," + std::to_string(m.rect.right) + "," + std::to_string(m.rect.bottom);
    if (scales) out += "%" + std::to_string(m.scale);
    for (const auto* t : TargetsOnSource(w, m.adapter, m.source)) out += "@" + std::to_string(t->mode.hz);
    out += ";";
  }
  return out;
}

std::uint64_t LatestTransition() {
  std::lock_guard<std::mutex> lk(g_docMutex);
  return Changes().Read().value("seq", std::uint64_t{0});
}

std::uint64_t TransitionsChangeCount() {
  std::lock_guard<std::mutex> lk(g_docMutex);
  return Changes().ChangeCount();
}

std::vector<Transition> TransitionsAfter(std::uint64_t seq) {
  json c;
  {
    std::lock_guard<std::mutex> lk(g_docMutex);
    c = Changes().Read();
  }
  std::vector<Transition> out;
  if (auto it = c.find("changes"); it != c.end() && it->is_array())
    for (const auto& e : *it) {
      const std::uint64_t n = e.value("seq", std::uint64_t{0});
      if (n <= seq) continue;
      out.push_back({n, FromJson(e.at("before")), FromJson(e.at("after"))});
    }
  return out;
}

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

UINT32 DeviceInstanceFor(World& w, const LUID& adapter, UINT32 target, const std::vector<BYTE>& edid) {
  for (const auto& d : w.devices)
    if (SameLuid(d.adapter, adapter) && d.target == target && d.edid == edid) return d.instance;
  w.devices.push_back(DeviceNode{adapter, target, edid, w.nextInstance++});
  return w.devices.back().instance;
}

Adapter* FindAdapter(World& w, const LUID& luid) {
  for (auto& a : w.adapters)
    if (SameLuid(a.luid, luid)) return &a;
  return nullptr;
}
const Adapter* FindAdapter(const World& w, const LUID& luid) { return FindAdapter(const_cast<World&>(w), luid); }

Target* FindTarget(World& w, const LUID& luid, UINT32 id) {
  for (auto& t : w.targets)
    if (SameLuid(t.adapter, luid) && t.id == id) return &t;
  return nullptr;
}
const Target* FindTarget(const World& w, const LUID& luid, UINT32 id) {
  return FindTarget(const_cast<World&>(w), luid, id);
}

Source* FindSource(World& w, const LUID& luid, UINT32 id) {
  Adapter* a = FindAdapter(w, luid);
  if (!a) return nullptr;
  for (auto& s : a->sources)
    if (s.id == id) return &s;
  return nullptr;
}
const Source* FindSource(const World& w, const LUID& luid, UINT32 id) {
  return FindSource(const_cast<World&>(w), luid, id);
}

std::string GdiName(UINT32 gdi) { return "\\\\.\\DISPLAY" + std::to_string(gdi); }

const Source* SourceByGdiName(const World& w, std::string_view name, const Adapter** adapter) {
  static constexpr std::string_view prefix = "\\\\.\\DISPLAY";
  if (name.size() <= prefix.size()) return nullptr;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return nullptr;
  UINT32 n = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return nullptr;
    n = n * 10 + static_cast<UINT32>(name[i] - '0');
    if (n > 100000) return nullptr;
  }
  for (const auto& a : w.adapters)
    for (const auto& s : a.sources)
      if (s.gdi == n) {
        if (adapter) *adapter = &a;
        return &s;
      }
  return nullptr;
}

bool SourceAttached(const World& w, const LUID& luid, UINT32 source) {
  for (const auto& p : w.active)
    if (SameLuid(p.adapter, luid) && p.source == source) return true;
  return false;
}

bool TargetActive(const World& w, const LUID& luid, UINT32 target) {
  for (const auto& p : w.active)
    if (SameLuid(p.adapter, luid) && p.target == target) return true;
  return false;
}

std::vector<const Target*> TargetsOnSource(const World& w, const LUID& luid, UINT32 source) {
  std::vector<const Target*> out;
  for (const auto& p : w.active)
    if (SameLuid(p.adapter, luid) && p.source == source)
      if (const Target* t = FindTarget(w, luid, p.target)) out.push_back(t);
  if (!out.empty()) return out;
  // Detached sources show the connected inactive monitors, one each, lowest free source first.
  const Adapter* a = FindAdapter(w, luid);
  if (!a) return out;
  std::vector<UINT32> freeSources;
  for (const auto& s : a->sources)
    if (!SourceAttached(w, luid, s.id)) freeSources.push_back(s.id);
  std::size_t k = 0;
  for (const auto& t : w.targets) {
    if (!SameLuid(t.adapter, luid) || !t.available || TargetActive(w, luid, t.id)) continue;
    if (k < freeSources.size() && freeSources[k] == source) {
      out.push_back(&t);
      return out;
    }
    ++k;
  }
  return out;
}

bool DevicePathVisible(const Target& t) {
  if (t.published) return true;
  if (t.publishAtNs == 0) return false;
  return steady_clock::now().time_since_epoch().count() >= t.publishAtNs;
}

std::string PnpIdOf(const Target& t) {
  if (t.edid.size() < 12) return "";
  unsigned v = (static_cast<unsigned>(t.edid[8]) << 8) | t.edid[9];
  char s[8];
  s[0] = static_cast<char>('A' - 1 + ((v >> 10) & 31));
  s[1] = static_cast<char>('A' - 1 + ((v >> 5) & 31));
  s[2] = static_cast<char>('A' - 1 + (v & 31));
  unsigned product = t.edid[10] | (static_cast<unsigned>(t.edid[11]) << 8);
  std::snprintf(s + 3, 5, "%04X", product & 0xFFFF);
  return std::string(s, 7);
}

std::string FriendlyNameOf(const Target& t) {
  if (t.edid.size() < 128) return "";
  for (int k = 0; k < 4; ++k) {
    const BYTE* d = t.edid.data() + 54 + 18 * k;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
      std::string name;
      for (int i = 5; i < 18 && d[i] != 0x0A; ++i) name.push_back(static_cast<char>(d[i]));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      return name;
    }
  }
  return "";
}

std::string WmiInstanceNameOf(const Target& t) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "\\%u&%X_0", t.instance, t.id);
  return "DISPLAY\\" + PnpIdOf(t) + tail;
}

int ScalePercentOf(const Target& t) {
  int idx = std::clamp(t.dpiRecommended + t.dpiRel, 0, 11);
  return kScaleSteps[idx];
}

void Normalize(World& w) {
  // Drop active paths whose pieces are gone or whose monitor is unplugged.
  std::erase_if(w.active, [&](const ActivePath& p) {
    const Target* t = FindTarget(w, p.adapter, p.target);
    return !t || !t->available || !FindSource(w, p.adapter, p.source);
  });
  std::vector<Source*> attached;
  for (auto& a : w.adapters)
    for (auto& s : a.sources) {
      bool on = SourceAttached(w, a.luid, s.id);
      if (!on) {
        s.monitor = 0;
        continue;
      }
      if (s.monitor == 0) s.monitor = 0x10000 + w.nextMonitor++;
      attached.push_back(&s);
    }
  // A source's size follows the mode of its first active target.
  for (auto& a : w.adapters)
    for (auto& s : a.sources)
      for (const auto& p : w.active)
        if (SameLuid(p.adapter, a.luid) && p.source == s.id) {
          if (const Target* t = FindTarget(w, a.luid, p.target)) {
            s.width = t->mode.width;
            s.height = t->mode.height;
          }
          break;
        }
  // The primary sits at the origin.
  if (!attached.empty()) {
    bool origin = std::any_of(attached.begin(), attached.end(), [](const Source* s) { return s->x == 0 && s->y == 0; });
    if (!origin) {
      const Source* first = FindSource(w, w.active.front().adapter, w.active.front().source);
      LONG dx = first->x, dy = first->y;
      for (Source* s : attached) {
        s->x -= dx;
        s->y -= dy;
      }
    }
  }
  if (!w.active.empty()) {
    bool clone = false;
    for (std::size_t i = 0; i < w.active.size() && !clone; ++i)
      for (std::size_t k = i + 1; k < w.active.size(); ++k)
        if (SameLuid(w.active[i].adapter, w.active[k].adapter) && w.active[i].source == w.active[k].source) {
          clone = true;
          break;
        }
    if (clone) {
      w.topologyId = DISPLAYCONFIG_TOPOLOGY_CLONE;
    } else if (w.active.size() >= 2) {
      w.topologyId = DISPLAYCONFIG_TOPOLOGY_EXTEND;
    } else {
      const Target* t = FindTarget(w, w.active[0].adapter, w.active[0].target);
      bool internalExists = std::any_of(w.targets.begin(), w.targets.end(), [](const Target& x) {
        return x.available && x.tech == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
      });
      w.topologyId = (t && t->tech != DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL && internalExists)
                         ? DISPLAYCONFIG_TOPOLOGY_EXTERNAL
                         : DISPLAYCONFIG_TOPOLOGY_INTERNAL;
    }
  }
}

std::vector<MonitorView> Monitors(const World& w) {
  std::vector<MonitorView> out;
  for (const auto& a : w.adapters)
    for (const auto& s : a.sources) {
      if (!SourceAttached(w, a.luid, s.id) || s.monitor == 0) continue;
      MonitorView m;
      m.handle = s.monitor;
      m.adapter = a.luid;
      m.source = s.id;
      m.gdi = s.gdi;
      m.rect = RECT{s.x, s.y, s.x + static_cast<LONG>(s.width), s.y + static_cast<LONG>(s.height)};
      m.work = m.rect;
      auto ts = TargetsOnSource(w, a.luid, s.id);
      if (!ts.empty()) {
        m.work.bottom = std::max(m.work.top, m.work.bottom - ts.front()->taskbar);
        m.scale = ScalePercentOf(*ts.front());
      }
      m.primary = s.x == 0 && s.y == 0;
      out.push_back(m);
    }
  return out;
}

namespace {
std::optional<MonitorView> ByHandle(const std::vector<MonitorView>& monitors, HMONITOR h) {
  auto v = reinterpret_cast<UINT64>(h);
  if (v == 0) return std::nullopt;
  for (const auto& m : monitors)
    if (m.handle == v) return m;
  return std::nullopt;
}
}  // namespace

std::optional<MonitorView> MonitorByHandle(const World& w, HMONITOR h) { return ByHandle(Monitors(w), h); }

std::optional<MonitorView> CurrentMonitorByHandle(HMONITOR h) { return ByHandle(CurrentMonitors(), h); }

// --- per process ---------------------------------------------------------------------------------

namespace {
std::mutex g_procMutex;
std::vector<Failure>& g_failures = *new std::vector<Failure>;
// Whether g_failures holds any, written under g_procMutex: a call with none armed takes no lock.
std::atomic<bool> g_anyFailure{false};
std::function<void()>& g_beforeQuery = *new std::function<void()>;
int g_beforeQueryCountdown = 0;
std::deque<JournalEntry>& g_journal = *new std::deque<JournalEntry>;  // the latest ctl::display::kJournalLimit calls
}  // namespace

void ArmFailure(Failure f) {
  std::lock_guard<std::mutex> lk(g_procMutex);
  g_failures.push_back(std::move(f));
  g_anyFailure.store(true, std::memory_order_release);
}

void ClearFailures() {
  std::lock_guard<std::mutex> lk(g_procMutex);
  g_failures.clear();
  g_anyFailure.store(false, std::memory_order_release);
  g_beforeQuery = nullptr;
}

std::optional<LONG> TakeFailure(std::string_view call, std::optional<INT32> packetType, UINT32 flags) {
  if (!g_anyFailure.load(std::memory_order_acquire)) return std::nullopt;
  std::optional<LONG> code;
  std::chrono::nanoseconds delay{0};
  {
    std::lock_guard<std::mutex> lk(g_procMutex);
    for (auto it = g_failures.begin(); it != g_failures.end(); ++it) {
      if (it->call != call) continue;
      if (it->packetType && (!packetType || *it->packetType != *packetType)) continue;
      if (it->flags && (flags & *it->flags) != *it->flags) continue;
      if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
      }
      code = it->code;
      delay = it->delay;
      if (it->count > 0 && --it->count == 0) {
        g_failures.erase(it);
        g_anyFailure.store(!g_failures.empty(), std::memory_order_release);
      }
      break;
    }
  }
  // A slow failure takes its time outside the lock, on the platform clock.
  if (code && delay.count() > 0) this_thread::sleep_for(delay);
  return code;
}

void SetBeforeQueryHook(std::function<void()> fn, int nth) {
  std::lock_guard<std::mutex> lk(g_procMutex);
  g_beforeQuery = std::move(fn);
  g_beforeQueryCountdown = std::max(1, nth);
}

void RunBeforeQueryHook() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(g_procMutex);
    if (!g_beforeQuery || --g_beforeQueryCountdown > 0) return;
    fn = std::move(g_beforeQuery);
    g_beforeQuery = nullptr;
  }
  if (fn) fn();
}

namespace {
std::optional<std::tuple<LUID, UINT32, UINT32>> g_doubled;  // under g_procMutex
}  // namespace

void SetDoubledPairing(std::optional<std::tuple<LUID, UINT32, UINT32>> pairing) {
  std::lock_guard<std::mutex> lk(g_procMutex);
  g_doubled = pairing;
}

bool IsDoubledPairing(const LUID& adapter, UINT32 sourceId, UINT32 targetId) {
  std::lock_guard<std::mutex> lk(g_procMutex);
  if (!g_doubled) return false;
  const auto& [a, s, t] = *g_doubled;
  return a.LowPart == adapter.LowPart && a.HighPart == adapter.HighPart && s == sourceId && t == targetId;
}

void Record(JournalEntry e) {
  std::lock_guard<std::mutex> lk(g_procMutex);
  g_journal.push_back(std::move(e));
  // A long-lived process (engine starts and stops over and over) must not keep every call.
  if (g_journal.size() > ctl::display::kJournalLimit) g_journal.pop_front();
}

std::vector<JournalEntry> Journal() {
  std::lock_guard<std::mutex> lk(g_procMutex);
  return {g_journal.begin(), g_journal.end()};
}

void ClearJournal() {
  std::lock_guard<std::mutex> lk(g_procMutex);
  g_journal.clear();
}

// --- text ----------------------------------------------------------------------------------------

std::u16string Widen(std::string_view s) { return ToUtf16Lenient(s); }

std::string Narrow(std::u16string_view s) { return ToUtf8(s); }

void CopyNarrow(char* dst, std::size_t cap, std::string_view s) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

void CopyWide(WCHAR* dst, std::size_t cap, std::u16string_view s) {
  std::memset(dst, 0, cap * sizeof(WCHAR));
  std::memcpy(dst, s.data(), std::min(s.size(), cap - 1) * sizeof(WCHAR));
}

}  // namespace w32::sim::display
