// The legacy display-device view of the display world: GDI devices, their monitors and modes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/display_world.h"
#include "w32/display.h"
#include "w32/errors.h"

namespace w32 {

namespace {

using namespace w32::sim::display;

constexpr const char* kMonitorClass = "{4d36e96e-e325-11ce-bfc1-08002be10318}";
constexpr const char* kVideoKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\";

struct SourceRef {
  const Adapter* adapter = nullptr;
  const Source* source = nullptr;
};

std::vector<SourceRef> AllSources(const World& w) {
  std::vector<SourceRef> out;
  for (const auto& a : w.adapters)
    for (const auto& s : a.sources) out.push_back({&a, &s});
  std::stable_sort(out.begin(), out.end(), [](const SourceRef& x, const SourceRef& y) { return x.source->gdi < y.source->gdi; });
  return out;
}

std::string AdapterGuid(const LUID& l) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-0000-0000-0000-%012X}", l.LowPart, static_cast<unsigned>(l.HighPart));
  return buf;
}

bool FillAdapterEntry(const World& w, DWORD index, DISPLAY_DEVICEA& out) {
  auto all = AllSources(w);
  if (index >= all.size()) return false;
  const auto& [a, s] = all[index];
  bool attached = SourceAttached(w, a->luid, s->id);
  CopyNarrow(out.DeviceName, sizeof out.DeviceName, GdiName(s->gdi));
  CopyNarrow(out.DeviceString, sizeof out.DeviceString, a->description);
  out.StateFlags = (attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) |
                   (attached && s->x == 0 && s->y == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  CopyNarrow(out.DeviceID, sizeof out.DeviceID, a->pnpId);
  char key[16];
  std::snprintf(key, sizeof key, "\\%04u", s->id);
  CopyNarrow(out.DeviceKey, sizeof out.DeviceKey, std::string(kVideoKey) + AdapterGuid(a->luid) + key);
  return true;
}

bool FillMonitorEntry(const World& w, const char* device, DWORD index, DWORD flags, DISPLAY_DEVICEA& out) {
  const Adapter* a = nullptr;
  const Source* s = SourceByGdiName(w, device, &a);
  if (!s) return false;
  auto ts = TargetsOnSource(w, a->luid, s->id);
  if (index >= ts.size()) return false;
  const Target& t = *ts[index];
  bool active = TargetActive(w, t.adapter, t.id);
  CopyNarrow(out.DeviceName, sizeof out.DeviceName, GdiName(s->gdi) + "\\Monitor" + std::to_string(index));
  CopyNarrow(out.DeviceString, sizeof out.DeviceString, "Generic PnP Monitor");
  out.StateFlags = (active ? DISPLAY_DEVICE_ACTIVE : 0) | DISPLAY_DEVICE_ATTACHED;
  char inst[16];
  std::snprintf(inst, sizeof inst, "%04u", t.instance);
  if (flags & EDD_GET_DEVICE_INTERFACE_NAME)
    CopyNarrow(out.DeviceID, sizeof out.DeviceID, DevicePathVisible(t) ? t.devicePath : std::string());
  else
    CopyNarrow(out.DeviceID, sizeof out.DeviceID, "MONITOR\\" + PnpIdOf(t) + "\\" + kMonitorClass + "\\" + inst);
  CopyNarrow(out.DeviceKey, sizeof out.DeviceKey,
             std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\") + kMonitorClass + "\\" + inst);
  return true;
}

const Source* ResolveDevice(const World& w, const char* name, const Adapter** a) {
  if (name) return SourceByGdiName(w, name, a);
  for (const auto& m : Monitors(w))
    if (m.primary) return SourceByGdiName(w, GdiName(m.gdi), a);
  return nullptr;
}

void FillDevMode(const World& w, const Adapter& a, const Source& s, const Mode& m, bool current, DEVMODEA& dm) {
  WORD extra = dm.dmDriverExtra;
  std::memset(&dm, 0, sizeof dm);
  CopyNarrow(reinterpret_cast<char*>(dm.dmDeviceName), sizeof dm.dmDeviceName, GdiName(s.gdi));
  dm.dmSpecVersion = 0x0401;
  dm.dmSize = sizeof(DEVMODEA);
  dm.dmDriverExtra = extra;
  dm.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY |
                DM_DISPLAYORIENTATION | DM_DISPLAYFIXEDOUTPUT | (current ? DM_POSITION : 0);
  dm.dmPosition = POINTL{s.x, s.y};
  dm.dmDisplayOrientation = DMDO_DEFAULT;
  dm.dmBitsPerPel = 32;
  dm.dmPelsWidth = m.width;
  dm.dmPelsHeight = m.height;
  dm.dmDisplayFrequency = m.hz;
  (void)w;
  (void)a;
}

BOOL EnumSettings(const char* name, DWORD modeNum, DEVMODEA* dm) {
  if (auto f = TakeFailure("EnumDisplaySettingsA")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  if (!dm) return FALSE;
  World w = Load();
  const Adapter* a = nullptr;
  const Source* s = ResolveDevice(w, name, &a);
  if (!s) return FALSE;
  auto ts = TargetsOnSource(w, a->luid, s->id);
  if (ts.empty()) return FALSE;
  const Target& t = *ts.front();
  if (modeNum == ENUM_CURRENT_SETTINGS || modeNum == ENUM_REGISTRY_SETTINGS) {
    Mode m = t.mode.width ? t.mode : (t.modes.empty() ? Mode{} : t.modes.front());
    FillDevMode(w, *a, *s, m, true, *dm);
    return TRUE;
  }
  if (modeNum >= t.modes.size()) return FALSE;
  FillDevMode(w, *a, *s, t.modes[modeNum], false, *dm);
  return TRUE;
}

void ApplyPending(World& w, std::optional<UINT32> onlyGdi) {
  std::vector<Pending> keep;
  for (const auto& p : w.pending) {
    if (onlyGdi && p.gdi != *onlyGdi) {
      keep.push_back(p);
      continue;
    }
    const Adapter* ca = nullptr;
    const Source* cs = SourceByGdiName(w, GdiName(p.gdi), &ca);
    if (!cs || !SourceAttached(w, ca->luid, cs->id)) continue;
    for (const auto& ap : w.active)
      if (SameLuid(ap.adapter, ca->luid) && ap.source == cs->id)
        if (Target* t = FindTarget(w, ap.adapter, ap.target)) t->mode = p.mode;
    if (p.hasPosition)
      if (Source* s = FindSource(w, ca->luid, cs->id)) {
        s->x = p.x;
        s->y = p.y;
      }
  }
  w.pending = std::move(keep);
}

LONG ChangeSettings(const char* name, const DEVMODEA* dm, DWORD flags) {
  constexpr DWORD known = CDS_UPDATEREGISTRY | CDS_TEST | CDS_FULLSCREEN | CDS_GLOBAL | CDS_SET_PRIMARY | CDS_NORESET | CDS_RESET;
  if (flags & ~known) return DISP_CHANGE_BADFLAGS;
  if (!name && !dm) {
    Update([](World& w) { ApplyPending(w, std::nullopt); });
    return DISP_CHANGE_SUCCESSFUL;
  }
  World w = Load();
  const Adapter* a = nullptr;
  const Source* s = ResolveDevice(w, name, &a);
  if (!s) return DISP_CHANGE_BADPARAM;
  if (!dm) {
    UINT32 gdi = s->gdi;
    Update([&](World& ww) { ApplyPending(ww, gdi); });
    return DISP_CHANGE_SUCCESSFUL;
  }
  if (!SourceAttached(w, a->luid, s->id)) return DISP_CHANGE_FAILED;
  const Target& t = *TargetsOnSource(w, a->luid, s->id).front();
  Mode m = t.mode;
  if (dm->dmFields & DM_PELSWIDTH) m.width = dm->dmPelsWidth;
  if (dm->dmFields & DM_PELSHEIGHT) m.height = dm->dmPelsHeight;
  if (dm->dmFields & DM_DISPLAYFREQUENCY) m.hz = dm->dmDisplayFrequency;
  if ((dm->dmFields & DM_BITSPERPEL) && dm->dmBitsPerPel != 32) return DISP_CHANGE_BADMODE;
  if (std::find(t.modes.begin(), t.modes.end(), m) == t.modes.end()) return DISP_CHANGE_BADMODE;
  if (flags & CDS_TEST) return DISP_CHANGE_SUCCESSFUL;
  Pending p;
  p.gdi = s->gdi;
  p.mode = m;
  p.hasPosition = (dm->dmFields & DM_POSITION) != 0;
  p.x = dm->dmPosition.x;
  p.y = dm->dmPosition.y;
  const bool defer = (flags & CDS_NORESET) != 0;
  Update([&](World& ww) {
    std::erase_if(ww.pending, [&](const Pending& q) { return q.gdi == p.gdi; });
    ww.pending.push_back(p);
    if (!defer) ApplyPending(ww, p.gdi);
  });
  if (flags & CDS_UPDATEREGISTRY) SaveConfiguration(Load());
  return DISP_CHANGE_SUCCESSFUL;
}

void ToWide(const DISPLAY_DEVICEA& a, DISPLAY_DEVICEW& w) {
  DWORD cb = w.cb;
  std::memset(&w, 0, sizeof w);
  w.cb = cb;
  CopyWide(w.DeviceName, 32, Widen(a.DeviceName));
  CopyWide(w.DeviceString, 128, Widen(a.DeviceString));
  w.StateFlags = a.StateFlags;
  CopyWide(w.DeviceID, 128, Widen(a.DeviceID));
  CopyWide(w.DeviceKey, 128, Widen(a.DeviceKey));
}

void ToWide(const DEVMODEA& a, DEVMODEW& w) {
  std::memset(&w, 0, sizeof w);
  CopyWide(w.dmDeviceName, CCHDEVICENAME, Widen(reinterpret_cast<const char*>(a.dmDeviceName)));
  w.dmSpecVersion = a.dmSpecVersion;
  w.dmDriverVersion = a.dmDriverVersion;
  w.dmSize = sizeof(DEVMODEW);
  w.dmDriverExtra = a.dmDriverExtra;
  w.dmFields = a.dmFields;
  w.dmPosition = a.dmPosition;
  w.dmDisplayOrientation = a.dmDisplayOrientation;
  w.dmDisplayFixedOutput = a.dmDisplayFixedOutput;
  w.dmLogPixels = a.dmLogPixels;
  w.dmBitsPerPel = a.dmBitsPerPel;
  w.dmPelsWidth = a.dmPelsWidth;
  w.dmPelsHeight = a.dmPelsHeight;
  w.dmDisplayFlags = a.dmDisplayFlags;
  w.dmDisplayFrequency = a.dmDisplayFrequency;
}

DEVMODEA ToNarrow(const DEVMODEW& w) {
  DEVMODEA a{};
  CopyNarrow(reinterpret_cast<char*>(a.dmDeviceName), CCHDEVICENAME,
             Narrow(std::u16string_view(w.dmDeviceName, std::char_traits<char16_t>::length(w.dmDeviceName))));
  a.dmSpecVersion = w.dmSpecVersion;
  a.dmDriverVersion = w.dmDriverVersion;
  a.dmSize = sizeof(DEVMODEA);
  a.dmFields = w.dmFields;
  a.dmPosition = w.dmPosition;
  a.dmDisplayOrientation = w.dmDisplayOrientation;
  a.dmDisplayFixedOutput = w.dmDisplayFixedOutput;
  a.dmBitsPerPel = w.dmBitsPerPel;
  a.dmPelsWidth = w.dmPelsWidth;
  a.dmPelsHeight = w.dmPelsHeight;
  a.dmDisplayFlags = w.dmDisplayFlags;
  a.dmDisplayFrequency = w.dmDisplayFrequency;
  return a;
}

std::optional<std::string> NarrowName(LPCWSTR s) {
  if (!s) return std::nullopt;
  return Narrow(std::u16string_view(s, std::char_traits<char16_t>::length(s)));
}

}  // namespace

BOOL EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEA* lpDisplayDevice, DWORD dwFlags) {
  if (auto f = TakeFailure("EnumDisplayDevicesA")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  if (!lpDisplayDevice || lpDisplayDevice->cb < offsetof(DISPLAY_DEVICEA, DeviceKey)) return FALSE;
  DISPLAY_DEVICEA dd{};
  dd.cb = lpDisplayDevice->cb;
  World w = Load();
  bool ok = lpDevice ? FillMonitorEntry(w, lpDevice, iDevNum, dwFlags, dd) : FillAdapterEntry(w, iDevNum, dd);
  if (!ok) return FALSE;
  std::memcpy(lpDisplayDevice, &dd, std::min<std::size_t>(lpDisplayDevice->cb, sizeof dd));
  return TRUE;
}

BOOL EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEW* lpDisplayDevice, DWORD dwFlags) {
  if (!lpDisplayDevice || lpDisplayDevice->cb < offsetof(DISPLAY_DEVICEW, DeviceKey)) return FALSE;
  auto name = NarrowName(lpDevice);
  DISPLAY_DEVICEA a{};
  a.cb = sizeof a;
  if (!EnumDisplayDevicesA(name ? name->c_str() : nullptr, iDevNum, &a, dwFlags)) return FALSE;
  DISPLAY_DEVICEW wd{};
  wd.cb = lpDisplayDevice->cb;
  ToWide(a, wd);
  std::memcpy(lpDisplayDevice, &wd, std::min<std::size_t>(lpDisplayDevice->cb, sizeof wd));
  return TRUE;
}

BOOL EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, DEVMODEA* lpDevMode) {
  return EnumSettings(lpszDeviceName, iModeNum, lpDevMode);
}

BOOL EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode) {
  if (!lpDevMode) return FALSE;
  auto name = NarrowName(lpszDeviceName);
  DEVMODEA a{};
  a.dmSize = sizeof a;
  if (!EnumSettings(name ? name->c_str() : nullptr, iModeNum, &a)) return FALSE;
  ToWide(a, *lpDevMode);
  return TRUE;
}

LONG ChangeDisplaySettingsExA(LPCSTR lpszDeviceName, DEVMODEA* lpDevMode, HWND hwnd, DWORD dwflags, LPVOID lParam) {
  JournalEntry e;
  e.call = "ChangeDisplaySettingsExA";
  e.flags = dwflags;
  if (lpszDeviceName) e.deviceName = lpszDeviceName;
  if (lpDevMode) e.devMode = *lpDevMode;
  LONG r;
  if (auto f = TakeFailure("ChangeDisplaySettingsExA", std::nullopt, dwflags))
    r = *f;
  else if (hwnd || lParam)
    r = DISP_CHANGE_BADPARAM;
  else
    r = ChangeSettings(lpszDeviceName, lpDevMode, dwflags);
  e.result = r;
  Record(std::move(e));
  return r;
}

LONG ChangeDisplaySettingsExW(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND hwnd, DWORD dwflags, LPVOID lParam) {
  auto name = NarrowName(lpszDeviceName);
  std::optional<DEVMODEA> a;
  if (lpDevMode) a = ToNarrow(*lpDevMode);
  return ChangeDisplaySettingsExA(name ? name->c_str() : nullptr, a ? &*a : nullptr, hwnd, dwflags, lParam);
}

}  // namespace w32
