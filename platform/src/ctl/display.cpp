#include "w32/ctl/display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../internal/display_world.h"
#include "w32/clock.h"

namespace w32::ctl::display {

namespace sd = w32::sim::display;

namespace {

int StepIndex(int percent) {
  for (int i = 0; i < 12; ++i)
    if (sd::kScaleSteps[i] == percent) return i;
  int best = 0;
  for (int i = 0; i < 12; ++i)
    if (sd::kScaleSteps[i] <= percent) best = i;
  return best;
}

sd::Mode ToSim(const Mode& m) { return sd::Mode{m.width, m.height, m.hz}; }

std::string DevicePath(const std::string& pnp, const LUID& adapter, UINT32 target) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "\\\\?\\DISPLAY#%s#5&%x&0&UID%u#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", pnp.c_str(),
                adapter.LowPart, target);
  return buf;
}

void EnsureGpu() {
  sd::World w = sd::Load();
  if (sd::FindAdapter(w, kGpuLuid)) return;
  AddAdapter({kGpuLuid, "Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A49&SUBSYS_0A8A1028&REV_01", 4});
}

}  // namespace

std::vector<BYTE> MakeEdid(std::string_view pnpId, std::string_view name, BYTE widthCm, BYTE heightCm) {
  std::vector<BYTE> e(128, 0);
  const BYTE header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(e.data(), header, 8);
  auto letter = [&](std::size_t i) -> unsigned {
    char c = i < pnpId.size() ? pnpId[i] : 'A';
    return static_cast<unsigned>((c - 'A' + 1) & 31);
  };
  unsigned mfr = (letter(0) << 10) | (letter(1) << 5) | letter(2);
  e[8] = static_cast<BYTE>(mfr >> 8);
  e[9] = static_cast<BYTE>(mfr & 0xFF);
  unsigned product = 0;
  if (pnpId.size() >= 7) product = static_cast<unsigned>(std::stoul(std::string(pnpId.substr(3, 4)), nullptr, 16));
  e[10] = static_cast<BYTE>(product & 0xFF);
  e[11] = static_cast<BYTE>(product >> 8);
  e[16] = 1;     // week
  e[17] = 0x20;  // 2020
  e[18] = 1;
  e[19] = 4;
  e[20] = 0xA5;
  e[21] = widthCm;
  e[22] = heightCm;
  e[23] = 0x78;
  for (int i = 38; i < 54; ++i) e[i] = 0x01;
  for (int k = 0; k < 4; ++k) {
    BYTE* d = e.data() + 54 + 18 * k;
    d[3] = 0x10;  // dummy descriptor
  }
  if (!name.empty()) {
    BYTE* d = e.data() + 54 + 18;
    d[3] = 0xFC;
    std::size_t n = std::min<std::size_t>(name.size(), 13);
    for (std::size_t i = 0; i < 13; ++i) d[5 + i] = i < n ? static_cast<BYTE>(name[i]) : (i == n ? 0x0A : 0x20);
  }
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += e[i];
  e[127] = static_cast<BYTE>((256 - (sum & 0xFF)) & 0xFF);
  return e;
}

void Reset() {
  sd::Update([](sd::World& w) { w = sd::World{}; });
  sd::ClearFailures();
  sd::SetDoubledPairing(std::nullopt);
  sd::ClearJournal();
}

void AddAdapter(const AdapterSpec& spec) {
  sd::Update([&](sd::World& w) {
    std::vector<sd::Source> keep;
    if (sd::Adapter* old = sd::FindAdapter(w, spec.luid)) keep = old->sources;
    std::erase_if(w.adapters, [&](const sd::Adapter& a) { return sd::SameLuid(a.luid, spec.luid); });
    sd::Adapter a;
    a.luid = spec.luid;
    a.description = spec.description;
    a.pnpId = spec.pnpId;
    char path[160];
    std::snprintf(path, sizeof path, "\\\\?\\%s#4&%x&0&0008#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}", spec.pnpId.c_str(),
                  spec.luid.LowPart);
    a.devicePath = path;
    for (UINT32 i = 0; i < std::max<UINT32>(1, spec.sources); ++i) {
      if (i < keep.size()) {
        a.sources.push_back(keep[i]);
        continue;
      }
      sd::Source s;
      s.id = i;
      s.gdi = w.nextGdi++;
      a.sources.push_back(s);
    }
    w.adapters.push_back(std::move(a));
  });
}

bool RemoveAdapter(const LUID& luid) {
  bool found = false;
  sd::Update([&](sd::World& w) {
    found = std::erase_if(w.adapters, [&](const sd::Adapter& a) { return sd::SameLuid(a.luid, luid); }) > 0;
    std::erase_if(w.targets, [&](const sd::Target& t) { return sd::SameLuid(t.adapter, luid); });
    std::erase_if(w.active, [&](const sd::ActivePath& p) { return sd::SameLuid(p.adapter, luid); });
  });
  return found;
}

void AddMonitor(const MonitorSpec& spec) {
  sd::Target arrived;
  sd::Update([&](sd::World& w) {
    std::erase_if(w.targets,
                  [&](const sd::Target& t) { return sd::SameLuid(t.adapter, spec.adapter) && t.id == spec.targetId; });
    std::erase_if(w.active, [&](const sd::ActivePath& p) {
      return sd::SameLuid(p.adapter, spec.adapter) && p.target == spec.targetId;
    });
    sd::Target t;
    t.adapter = spec.adapter;
    t.id = spec.targetId;
    t.available = spec.available;
    t.tech = spec.tech;
    t.edid = spec.edid;
    t.instance = sd::DeviceInstanceFor(w, spec.adapter, spec.targetId, spec.edid);
    t.connector = spec.connector;
    for (const auto& m : spec.modes) t.modes.push_back(ToSim(m));
    t.mode = spec.current ? ToSim(*spec.current) : (t.modes.empty() ? sd::Mode{} : t.modes.front());
    t.devicePath = DevicePath(sd::PnpIdOf(t).empty() ? "Default_Monitor" : sd::PnpIdOf(t), spec.adapter, spec.targetId);
    t.published = spec.publishDevicePath && spec.publishDelay.count() <= 0;
    if (spec.publishDevicePath && spec.publishDelay.count() > 0)
      t.publishAtNs = (steady_clock::now().time_since_epoch() + spec.publishDelay).count();
    t.dpiRecommended = StepIndex(spec.dpiRecommendedPercent);
    t.dpiMax = std::max(t.dpiRecommended, StepIndex(spec.dpiMaxPercent));
    t.dpiRel = spec.dpiPercent ? StepIndex(*spec.dpiPercent) - t.dpiRecommended : 0;
    t.taskbar = spec.taskbarHeight;
    if (spec.brightness >= 0) {
      t.wmiBrightness = true;
      t.brightness = static_cast<UINT32>(spec.brightness);
    }
    w.targets.push_back(t);
    arrived = t;
    if (!spec.active || !spec.available) return;
    sd::Adapter* a = sd::FindAdapter(w, spec.adapter);
    if (!a) return;
    for (auto& s : a->sources) {
      if (sd::SourceAttached(w, a->luid, s.id)) continue;
      if (spec.position) {
        s.x = spec.position->x;
        s.y = spec.position->y;
      } else {
        LONG right = 0;
        for (const auto& m : sd::Monitors(w)) right = std::max(right, m.rect.right);
        s.x = right;
        s.y = 0;
      }
      s.width = t.mode.width;
      s.height = t.mode.height;
      w.active.push_back(sd::ActivePath{a->luid, s.id, t.id});
      return;
    }
  });
  sd::RecordArrival(arrived);
}

bool RemoveMonitor(const LUID& adapter, UINT32 targetId) {
  bool found = false;
  sd::Update([&](sd::World& w) {
    found = std::erase_if(w.targets, [&](const sd::Target& t) {
              return sd::SameLuid(t.adapter, adapter) && t.id == targetId;
            }) > 0;
  });
  return found;
}

void SetAvailable(const LUID& adapter, UINT32 targetId, bool available) {
  sd::Update([&](sd::World& w) {
    if (sd::Target* t = sd::FindTarget(w, adapter, targetId)) t->available = available;
  });
}

void PublishDevicePath(const LUID& adapter, UINT32 targetId) {
  sd::Update([&](sd::World& w) {
    if (sd::Target* t = sd::FindTarget(w, adapter, targetId)) {
      t->published = true;
      t->publishAtNs = 0;
    }
  });
}

void DelayDevicePath(const LUID& adapter, UINT32 targetId, std::chrono::nanoseconds delay) {
  sd::Update([&](sd::World& w) {
    if (sd::Target* t = sd::FindTarget(w, adapter, targetId)) {
      t->published = false;
      t->publishAtNs = (steady_clock::now().time_since_epoch() + delay).count();
    }
  });
}

void SetTaskbarHeight(const LUID& adapter, UINT32 targetId, int height) {
  sd::Update([&](sd::World& w) {
    if (sd::Target* t = sd::FindTarget(w, adapter, targetId)) t->taskbar = height;
  });
}

void SetBrightness(const LUID& adapter, UINT32 targetId, int level) {
  sd::Update([&](sd::World& w) {
    if (sd::Target* t = sd::FindTarget(w, adapter, targetId)) {
      t->wmiBrightness = level >= 0;
      if (level >= 0) t->brightness = static_cast<UINT32>(level);
    }
  });
}

int BrightnessOf(const LUID& adapter, UINT32 targetId) {
  sd::World w = sd::Load();
  const sd::Target* t = sd::FindTarget(w, adapter, targetId);
  return t && (t->wmiBrightness || t->ddcBrightness) ? static_cast<int>(t->brightness) : -1;
}

void RenumberMonitorHandles() {
  sd::Update([](sd::World& w) {
    for (auto& a : w.adapters)
      for (auto& s : a.sources)
        if (s.monitor != 0) s.monitor = 0x10000 + w.nextMonitor++;
  });
}

Seeded SeedLaptop(Mode mode, int dpiRecommendedPercent, UINT32 targetId) {
  EnsureGpu();
  MonitorSpec m;
  m.adapter = kGpuLuid;
  m.targetId = targetId;
  m.edid = MakeEdid("BOE0A1C", "NE140WUM-N6G", 30, 19);
  m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
  m.modes = {mode};
  if (!(mode == Mode{1920, 1200, 60})) m.modes.push_back({1920, 1200, 60});
  m.modes.push_back({1280, 800, 60});
  m.active = true;
  m.position = POINT{0, 0};
  m.dpiRecommendedPercent = dpiRecommendedPercent;
  m.dpiMaxPercent = 300;
  m.brightness = 100;
  AddMonitor(m);
  return {kGpuLuid, targetId};
}

Seeded SeedGlasses(std::string_view pnpId, bool active, Mode current, UINT32 targetId) {
  EnsureGpu();
  MonitorSpec m;
  m.adapter = kGpuLuid;
  m.targetId = targetId;
  m.edid = MakeEdid(pnpId, "VIDOR Glasses", 12, 7);
  m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL;
  m.modes = {{1920, 1080, 90}, {1920, 1080, 60}, {1920, 1080, 72}, {3840, 1080, 60}, {3840, 1080, 90}};
  m.current = current;
  m.active = active;
  m.dpiRecommendedPercent = 100;
  m.dpiMaxPercent = 175;
  AddMonitor(m);
  return {kGpuLuid, targetId};
}

Seeded SeedExternalMonitor(std::string_view name, std::string_view pnpId, Mode mode, bool active, UINT32 targetId) {
  EnsureGpu();
  MonitorSpec m;
  m.adapter = kGpuLuid;
  m.targetId = targetId;
  m.edid = MakeEdid(pnpId, name, 60, 34);
  m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  m.modes = {mode, {1920, 1080, 60}};
  m.active = active;
  m.dpiRecommendedPercent = 100;
  m.dpiMaxPercent = 250;
  AddMonitor(m);
  return {kGpuLuid, targetId};
}

Seeded SeedVirtualMonitor(const VirtualMonitor& spec) {
  AddAdapter({kVirtualDisplayLuid, "Virelith Virtual Display", "ROOT\\DISPLAY\\0000", 1});
  MonitorSpec m;
  m.adapter = kVirtualDisplayLuid;
  m.targetId = kVirtualMonitorTarget;
  m.edid = MakeEdid("LNX0000", "IDD HDR");
  m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL;
  m.modes = spec.modes;
  m.active = spec.active;
  m.publishDevicePath = spec.publishDevicePath;
  m.dpiRecommendedPercent = spec.dpiRecommendedPercent;
  AddMonitor(m);
  return {kVirtualDisplayLuid, kVirtualMonitorTarget};
}

bool IsActive(const LUID& adapter, UINT32 targetId) { return sd::TargetActive(sd::Load(), adapter, targetId); }

std::string GdiNameOf(const LUID& adapter, UINT32 targetId) {
  sd::World w = sd::Load();
  for (const auto& p : w.active)
    if (sd::SameLuid(p.adapter, adapter) && p.target == targetId)
      if (const sd::Source* s = sd::FindSource(w, adapter, p.source)) return sd::GdiName(s->gdi);
  return "";
}

std::optional<POINT> PositionOf(const LUID& adapter, UINT32 targetId) {
  sd::World w = sd::Load();
  for (const auto& p : w.active)
    if (sd::SameLuid(p.adapter, adapter) && p.target == targetId)
      if (const sd::Source* s = sd::FindSource(w, adapter, p.source)) return POINT{s->x, s->y};
  return std::nullopt;
}

std::optional<Mode> CurrentModeOf(const LUID& adapter, UINT32 targetId) {
  sd::World w = sd::Load();
  const sd::Target* t = sd::FindTarget(w, adapter, targetId);
  if (!t) return std::nullopt;
  return Mode{t->mode.width, t->mode.height, t->mode.hz};
}

int ScalePercentOf(const LUID& adapter, UINT32 targetId) {
  sd::World w = sd::Load();
  const sd::Target* t = sd::FindTarget(w, adapter, targetId);
  return t ? sd::ScalePercentOf(*t) : 0;
}

UINT32 TopologyId() { return sd::Load().topologyId; }

void Fail(const FailureSpec& spec) {
  sd::ArmFailure(sd::Failure{spec.call, spec.code, spec.skip, spec.count, spec.packetType, spec.flags, spec.delay});
}

void Fail(std::string call, LONG code, int count) {
  FailureSpec s;
  s.call = std::move(call);
  s.code = code;
  s.count = count;
  Fail(s);
}

void ClearFailures() { sd::ClearFailures(); }

void ChangeBeforeNextQuery(std::function<void()> fn, int nth) { sd::SetBeforeQueryHook(std::move(fn), nth); }
void ListPairingTwice(const LUID& adapter, UINT32 sourceId, UINT32 targetId) {
  sd::SetDoubledPairing(std::make_tuple(adapter, sourceId, targetId));
}
void ClearDoubledPairing() { sd::SetDoubledPairing(std::nullopt); }

std::vector<SetDisplayConfigCall> SetDisplayConfigCalls() {
  std::vector<SetDisplayConfigCall> out;
  for (const auto& e : sd::Journal())
    if (e.call == "SetDisplayConfig") out.push_back({e.flags, e.paths, e.modes, e.pathsNull, e.modesNull, e.result});
  return out;
}

std::vector<DeviceInfoCall> DeviceInfoCalls() {
  std::vector<DeviceInfoCall> out;
  for (const auto& e : sd::Journal()) {
    if (e.call != "DisplayConfigGetDeviceInfo" && e.call != "DisplayConfigSetDeviceInfo") continue;
    DeviceInfoCall c;
    c.set = e.call == "DisplayConfigSetDeviceInfo";
    if (e.packet.size() >= 4) std::memcpy(&c.type, e.packet.data(), 4);
    c.packet = e.packet;
    c.result = e.result;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ChangeDisplaySettingsCall> ChangeDisplaySettingsCalls() {
  std::vector<ChangeDisplaySettingsCall> out;
  for (const auto& e : sd::Journal())
    if (e.call == "ChangeDisplaySettingsExA") out.push_back({e.deviceName, e.devMode, e.flags, e.result});
  return out;
}

void ClearJournal() { sd::ClearJournal(); }

}  // namespace w32::ctl::display
