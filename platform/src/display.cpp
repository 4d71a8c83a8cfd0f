// Connecting and Configuring Displays over the shared display world.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "internal/display_world.h"
#include "w32/display.h"
#include "w32/errors.h"

namespace w32 {

namespace {

using namespace w32::sim::display;

constexpr LONG kErrorBadConfiguration = 1610;
constexpr UINT32 kNone16 = 0xFFFF;

struct Built {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};

DISPLAYCONFIG_MODE_INFO TargetModeInfo(const LUID& adapter, UINT32 target, const Mode& m) {
  DISPLAYCONFIG_MODE_INFO mi{};
  mi.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
  mi.id = target;
  mi.adapterId = adapter;
  auto& s = mi.targetMode.targetVideoSignalInfo;
  UINT32 totalW = m.width + 160, totalH = m.height + 45;
  s.pixelRate = static_cast<UINT64>(totalW) * totalH * m.hz;
  s.hSyncFreq = {totalH * m.hz, 1};
  s.vSyncFreq = {m.hz, 1};
  s.activeSize = {m.width, m.height};
  s.totalSize = {totalW, totalH};
  s.videoStandard = 255;
  s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return mi;
}

Built Build(const World& w, UINT32 flags) {
  Built b;
  const bool aware = (flags & QDC_VIRTUAL_MODE_AWARE) != 0;
  std::map<std::pair<UINT64, UINT32>, std::pair<UINT32, UINT32>> sourceSlot;  // → (mode index, clone group)
  auto key = [](const LUID& l, UINT32 s) {
    return std::make_pair((static_cast<UINT64>(static_cast<UINT32>(l.HighPart)) << 32) | l.LowPart, s);
  };
  UINT32 groups = 0;
  for (const auto& p : w.active) {
    const Source* src = FindSource(w, p.adapter, p.source);
    const Target* t = FindTarget(w, p.adapter, p.target);
    if (!src || !t) continue;
    auto k = key(p.adapter, p.source);
    if (!sourceSlot.count(k)) {
      DISPLAYCONFIG_MODE_INFO mi{};
      mi.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
      mi.id = p.source;
      mi.adapterId = p.adapter;
      mi.sourceMode.width = src->width;
      mi.sourceMode.height = src->height;
      mi.sourceMode.pixelFormat = DISPLAYCONFIG_PIXELFORMAT_32BPP;
      mi.sourceMode.position = POINTL{src->x, src->y};
      sourceSlot[k] = {static_cast<UINT32>(b.modes.size()), groups++};
      b.modes.push_back(mi);
    }
    auto [srcIdx, group] = sourceSlot[k];
    UINT32 tgtIdx = static_cast<UINT32>(b.modes.size());
    b.modes.push_back(TargetModeInfo(p.adapter, p.target, t->mode));
    UINT32 deskIdx = kNone16;
    if (aware) {
      DISPLAYCONFIG_MODE_INFO mi{};
      mi.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE;
      mi.id = p.target;
      mi.adapterId = p.adapter;
      LONG sw = static_cast<LONG>(src->width), sh = static_cast<LONG>(src->height);
      mi.desktopImageInfo.PathSourceSize = POINTL{sw, sh};
      mi.desktopImageInfo.DesktopImageRegion = RECTL{0, 0, sw, sh};
      mi.desktopImageInfo.DesktopImageClip = RECTL{0, 0, sw, sh};
      deskIdx = static_cast<UINT32>(b.modes.size());
      b.modes.push_back(mi);
    }
    DISPLAYCONFIG_PATH_INFO pi{};
    pi.sourceInfo.adapterId = p.adapter;
    pi.sourceInfo.id = p.source;
    pi.sourceInfo.statusFlags = DISPLAYCONFIG_SOURCE_IN_USE;
    pi.targetInfo.adapterId = p.adapter;
    pi.targetInfo.id = p.target;
    if (aware) {
      pi.sourceInfo.cloneGroupId = group;
      pi.sourceInfo.sourceModeInfoIdx = srcIdx;
      pi.targetInfo.desktopModeInfoIdx = deskIdx;
      pi.targetInfo.targetModeInfoIdx = tgtIdx;
    } else {
      pi.sourceInfo.modeInfoIdx = srcIdx;
      pi.targetInfo.modeInfoIdx = tgtIdx;
    }
    pi.targetInfo.outputTechnology = static_cast<DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY>(t->tech);
    pi.targetInfo.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
    pi.targetInfo.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
    pi.targetInfo.refreshRate = {t->mode.hz, 1};
    pi.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    pi.targetInfo.targetAvailable = TRUE;
    pi.targetInfo.statusFlags = DISPLAYCONFIG_TARGET_IN_USE;
    pi.flags = DISPLAYCONFIG_PATH_ACTIVE | (aware ? DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE : 0);
    b.paths.push_back(pi);
  }
  if (flags & QDC_ALL_PATHS) {
    // Every other source × target pairing of an adapter, inactive, after the active paths.
    for (const auto& t : w.targets) {
      if (TargetActive(w, t.adapter, t.id)) continue;
      const Adapter* a = FindAdapter(w, t.adapter);
      if (!a) continue;
      for (const auto& s : a->sources) {
        DISPLAYCONFIG_PATH_INFO pi{};
        pi.sourceInfo.adapterId = a->luid;
        pi.sourceInfo.id = s.id;
        pi.sourceInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
        pi.sourceInfo.statusFlags = SourceAttached(w, a->luid, s.id) ? DISPLAYCONFIG_SOURCE_IN_USE : 0;
        pi.targetInfo.adapterId = t.adapter;
        pi.targetInfo.id = t.id;
        pi.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
        pi.targetInfo.outputTechnology = static_cast<DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY>(t.tech);
        pi.targetInfo.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
        pi.targetInfo.scaling = DISPLAYCONFIG_SCALING_PREFERRED;
        pi.targetInfo.refreshRate = {0, 0};
        pi.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
        pi.targetInfo.targetAvailable = t.available ? TRUE : FALSE;
        pi.flags = aware ? DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE : 0;
        b.paths.push_back(pi);
        if (IsDoubledPairing(a->luid, s.id, t.id)) b.paths.push_back(pi);
      }
    }
  }
  return b;
}

bool QueryFlagsValid(UINT32 flags) {
  UINT32 kind = flags & (QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS | QDC_DATABASE_CURRENT);
  if (kind != QDC_ALL_PATHS && kind != QDC_ONLY_ACTIVE_PATHS && kind != QDC_DATABASE_CURRENT) return false;
  return (flags & ~(QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS | QDC_DATABASE_CURRENT | QDC_VIRTUAL_MODE_AWARE |
                    QDC_INCLUDE_HMD)) == 0;
}

LONG Fail(LONG code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

Mode ModeOrPreferred(const Target& t) {
  if (t.mode.width != 0 && std::find(t.modes.begin(), t.modes.end(), t.mode) != t.modes.end()) return t.mode;
  return t.modes.empty() ? t.mode : t.modes.front();
}

// Places a source that joins the desktop to the right of the attached ones.
void PlaceNewSource(World& w, const std::vector<std::pair<LUID, UINT32>>& keep, Source& s) {
  LONG right = 0;
  bool any = false;
  for (const auto& [l, id] : keep) {
    const Source* o = FindSource(w, l, id);
    if (!o || o == &s) continue;
    right = any ? std::max(right, o->x + static_cast<LONG>(o->width)) : o->x + static_cast<LONG>(o->width);
    any = true;
  }
  s.x = any ? right : 0;
  s.y = 0;
}

void ApplyExtend(World& w) {
  // Each monitor on its own source: split clones, then add every connected inactive monitor.
  std::vector<ActivePath> next;
  std::vector<std::pair<LUID, UINT32>> attached;
  auto used = [&](const LUID& l, UINT32 s) {
    return std::any_of(next.begin(), next.end(),
                       [&](const ActivePath& p) { return SameLuid(p.adapter, l) && p.source == s; });
  };
  auto freeSource = [&](const LUID& l) -> Source* {
    Adapter* a = FindAdapter(w, l);
    if (!a) return nullptr;
    for (auto& s : a->sources)
      if (!used(l, s.id) && !SourceAttached(w, l, s.id)) return &s;
    for (auto& s : a->sources)
      if (!used(l, s.id)) return &s;
    return nullptr;
  };
  for (const auto& p : w.active) {
    if (!used(p.adapter, p.source)) {
      next.push_back(p);
      attached.emplace_back(p.adapter, p.source);
      continue;
    }
    if (Source* s = freeSource(p.adapter)) {
      PlaceNewSource(w, attached, *s);
      next.push_back(ActivePath{p.adapter, s->id, p.target});
      attached.emplace_back(p.adapter, s->id);
    }
  }
  for (auto& t : w.targets) {
    if (!t.available) continue;
    bool on = std::any_of(next.begin(), next.end(),
                          [&](const ActivePath& p) { return SameLuid(p.adapter, t.adapter) && p.target == t.id; });
    if (on) continue;
    Source* s = freeSource(t.adapter);
    if (!s) continue;
    t.mode = ModeOrPreferred(t);
    s->width = t.mode.width;
    s->height = t.mode.height;
    PlaceNewSource(w, attached, *s);
    next.push_back(ActivePath{t.adapter, s->id, t.id});
    attached.emplace_back(t.adapter, s->id);
  }
  w.active = std::move(next);
}

// Checks a supplied topology or configuration against the world and, when it holds, writes it.
LONG ApplySupplied(World& w, UINT32 n, const DISPLAYCONFIG_PATH_INFO* paths, UINT32 nm,
                   const DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags) {
  const bool topologyOnly = (flags & SDC_TOPOLOGY_SUPPLIED) != 0;
  const bool aware = (flags & SDC_VIRTUAL_MODE_AWARE) != 0;
  const bool allowChanges = (flags & SDC_ALLOW_CHANGES) != 0;
  std::vector<ActivePath> next;
  struct SourceChange {
    LUID adapter;
    UINT32 source;
    bool hasPos;
    LONG x, y;
  };
  std::vector<SourceChange> sourceChanges;
  struct TargetChange {
    LUID adapter;
    UINT32 target;
    Mode mode;
  };
  std::vector<TargetChange> targetChanges;

  for (UINT32 i = 0; i < n; ++i) {
    const auto& p = paths[i];
    const Adapter* a = FindAdapter(w, p.sourceInfo.adapterId);
    const Target* t = FindTarget(w, p.targetInfo.adapterId, p.targetInfo.id);
    const Source* s = FindSource(w, p.sourceInfo.adapterId, p.sourceInfo.id);
    if (!a || !t || !s) return ERROR_INVALID_PARAMETER;
    if (!SameLuid(p.sourceInfo.adapterId, p.targetInfo.adapterId)) return kErrorBadConfiguration;
    if (!(p.flags & DISPLAYCONFIG_PATH_ACTIVE)) continue;
    if (!t->available) return kErrorBadConfiguration;
    for (const auto& q : next)
      if (SameLuid(q.adapter, t->adapter) && q.target == t->id) return kErrorBadConfiguration;
    next.push_back(ActivePath{p.sourceInfo.adapterId, p.sourceInfo.id, p.targetInfo.id});

    Mode mode = ModeOrPreferred(*t);
    if (topologyOnly) {
      const auto& rr = p.targetInfo.refreshRate;
      if (rr.Numerator != 0 && rr.Denominator != 0) {
        auto hz = static_cast<UINT32>(std::lround(static_cast<double>(rr.Numerator) / rr.Denominator));
        Mode want{mode.width, mode.height, hz};
        if (std::find(t->modes.begin(), t->modes.end(), want) != t->modes.end()) {
          mode = want;
        } else {
          auto it = std::find_if(t->modes.begin(), t->modes.end(), [&](const Mode& m) { return m.hz == hz; });
          if (it != t->modes.end()) mode = *it;
        }
      }
      targetChanges.push_back({t->adapter, t->id, mode});
      continue;
    }
    UINT32 srcIdx = aware ? p.sourceInfo.sourceModeInfoIdx : p.sourceInfo.modeInfoIdx;
    UINT32 tgtIdx = aware ? p.targetInfo.targetModeInfoIdx : p.targetInfo.modeInfoIdx;
    const UINT32 none = aware ? kNone16 : DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    if (srcIdx == none) {
      if (!allowChanges) return ERROR_INVALID_PARAMETER;
      sourceChanges.push_back({p.sourceInfo.adapterId, p.sourceInfo.id, false, 0, 0});
    } else {
      if (!modes || srcIdx >= nm) return ERROR_INVALID_PARAMETER;
      const auto& m = modes[srcIdx];
      if (m.infoType != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE || m.id != p.sourceInfo.id ||
          !SameLuid(m.adapterId, p.sourceInfo.adapterId))
        return ERROR_INVALID_PARAMETER;
      sourceChanges.push_back({p.sourceInfo.adapterId, p.sourceInfo.id, true, m.sourceMode.position.x,
                               m.sourceMode.position.y});
      if (m.sourceMode.width != mode.width || m.sourceMode.height != mode.height) {
        auto it = std::find_if(t->modes.begin(), t->modes.end(), [&](const Mode& x) {
          return x.width == m.sourceMode.width && x.height == m.sourceMode.height;
        });
        if (it == t->modes.end()) {
          if (!allowChanges) return kErrorBadConfiguration;
        } else {
          mode = *it;
        }
      }
    }
    if (tgtIdx == none) {
      if (!allowChanges) return ERROR_INVALID_PARAMETER;
    } else {
      if (!modes || tgtIdx >= nm) return ERROR_INVALID_PARAMETER;
      const auto& m = modes[tgtIdx];
      if (m.infoType != DISPLAYCONFIG_MODE_INFO_TYPE_TARGET || m.id != p.targetInfo.id ||
          !SameLuid(m.adapterId, p.targetInfo.adapterId))
        return ERROR_INVALID_PARAMETER;
      const auto& v = m.targetMode.targetVideoSignalInfo.vSyncFreq;
      if (v.Denominator != 0) {
        auto hz = static_cast<UINT32>(std::lround(static_cast<double>(v.Numerator) / v.Denominator));
        Mode want{mode.width, mode.height, hz};
        if (std::find(t->modes.begin(), t->modes.end(), want) != t->modes.end())
          mode = want;
        else if (!allowChanges)
          return kErrorBadConfiguration;
      }
    }
    targetChanges.push_back({t->adapter, t->id, mode});
  }
  if (next.empty()) return ERROR_INVALID_PARAMETER;

  // The change holds: write it. A monitor keeps its desktop position when its path moves to
  // another source; a monitor that joins goes to the right of the others.
  struct OldPos {
    LUID adapter;
    UINT32 target;
    LONG x, y;
  };
  std::vector<OldPos> old;
  for (const auto& p : w.active)
    if (const Source* s = FindSource(w, p.adapter, p.source)) old.push_back({p.adapter, p.target, s->x, s->y});
  for (const auto& c : targetChanges)
    if (Target* t = FindTarget(w, c.adapter, c.target)) t->mode = c.mode;
  std::vector<std::pair<LUID, UINT32>> placed;
  std::vector<const ActivePath*> fresh;
  auto isPlaced = [&](const LUID& l, UINT32 id) {
    return std::any_of(placed.begin(), placed.end(), [&](auto& k) { return SameLuid(k.first, l) && k.second == id; });
  };
  for (const auto& p : next) {
    if (isPlaced(p.adapter, p.source)) continue;
    Source* s = FindSource(w, p.adapter, p.source);
    if (const Target* t = FindTarget(w, p.adapter, p.target)) {
      s->width = t->mode.width;
      s->height = t->mode.height;
    }
    auto it = std::find_if(old.begin(), old.end(),
                           [&](const OldPos& o) { return SameLuid(o.adapter, p.adapter) && o.target == p.target; });
    if (it == old.end()) {
      fresh.push_back(&p);
      continue;
    }
    s->x = it->x;
    s->y = it->y;
    placed.emplace_back(p.adapter, p.source);
  }
  for (const ActivePath* p : fresh) {
    if (isPlaced(p->adapter, p->source)) continue;
    PlaceNewSource(w, placed, *FindSource(w, p->adapter, p->source));
    placed.emplace_back(p->adapter, p->source);
  }
  for (const auto& c : sourceChanges)
    if (c.hasPos)
      if (Source* s = FindSource(w, c.adapter, c.source)) {
        s->x = c.x;
        s->y = c.y;
      }
  w.active = std::move(next);
  return ERROR_SUCCESS;
}

LONG SetConfig(UINT32 n, DISPLAYCONFIG_PATH_INFO* paths, UINT32 nm, DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags) {
  const bool validate = (flags & SDC_VALIDATE) != 0, apply = (flags & SDC_APPLY) != 0;
  if (validate == apply) return ERROR_INVALID_PARAMETER;
  const UINT32 preset = flags & SDC_USE_DATABASE_CURRENT;
  const bool supplied = (flags & (SDC_TOPOLOGY_SUPPLIED | SDC_USE_SUPPLIED_DISPLAY_CONFIG)) != 0;
  if (preset) {
    if (supplied || n != 0 || paths || nm != 0 || modes) return ERROR_INVALID_PARAMETER;
    if (preset != SDC_TOPOLOGY_EXTEND) return ERROR_CALL_NOT_IMPLEMENTED;
    if (apply) Update([](World& w) { ApplyExtend(w); });
    return ERROR_SUCCESS;
  }
  if (!supplied) return ERROR_INVALID_PARAMETER;
  if ((flags & SDC_TOPOLOGY_SUPPLIED) && (flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG)) return ERROR_INVALID_PARAMETER;
  if (n == 0 || !paths) return ERROR_INVALID_PARAMETER;
  if ((flags & SDC_TOPOLOGY_SUPPLIED) && (nm != 0 || modes)) return ERROR_INVALID_PARAMETER;
  if (nm != 0 && !modes) return ERROR_INVALID_PARAMETER;
  {
    World copy = Load();
    LONG r = ApplySupplied(copy, n, paths, nm, modes, flags);
    if (r != ERROR_SUCCESS || validate) return r;
  }
  LONG r = ERROR_SUCCESS;
  Update([&](World& w) {
    World before = w;
    r = ApplySupplied(w, n, paths, nm, modes, flags);
    if (r != ERROR_SUCCESS) w = std::move(before);
  });
  if (r == ERROR_SUCCESS && (flags & SDC_SAVE_TO_DATABASE)) SaveConfiguration(Load());
  return r;
}

}  // namespace

LONG GetDisplayConfigBufferSizes(UINT32 flags, UINT32* numPathArrayElements, UINT32* numModeInfoArrayElements) {
  if (auto f = TakeFailure("GetDisplayConfigBufferSizes", std::nullopt, flags)) return Fail(*f);
  if (!numPathArrayElements || !numModeInfoArrayElements || !QueryFlagsValid(flags)) return Fail(ERROR_INVALID_PARAMETER);
  Built b = Build(Load(), flags);
  *numPathArrayElements = static_cast<UINT32>(b.paths.size());
  *numModeInfoArrayElements = static_cast<UINT32>(b.modes.size());
  return ERROR_SUCCESS;
}

LONG QueryDisplayConfig(UINT32 flags, UINT32* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                        UINT32* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                        DISPLAYCONFIG_TOPOLOGY_ID* currentTopologyId) {
  RunBeforeQueryHook();
  if (auto f = TakeFailure("QueryDisplayConfig", std::nullopt, flags)) return Fail(*f);
  if (!numPathArrayElements || !numModeInfoArrayElements || !pathArray || !modeInfoArray || !QueryFlagsValid(flags))
    return Fail(ERROR_INVALID_PARAMETER);
  const bool database = (flags & QDC_DATABASE_CURRENT) != 0;
  if (database != (currentTopologyId != nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  World w = Load();
  Built b = Build(w, flags);
  if (*numPathArrayElements < b.paths.size() || *numModeInfoArrayElements < b.modes.size())
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(b.paths.begin(), b.paths.end(), pathArray);
  std::copy(b.modes.begin(), b.modes.end(), modeInfoArray);
  *numPathArrayElements = static_cast<UINT32>(b.paths.size());
  *numModeInfoArrayElements = static_cast<UINT32>(b.modes.size());
  if (database) *currentTopologyId = static_cast<DISPLAYCONFIG_TOPOLOGY_ID>(w.topologyId);
  return ERROR_SUCCESS;
}

LONG SetDisplayConfig(UINT32 numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray, UINT32 numModeInfoArrayElements,
                      DISPLAYCONFIG_MODE_INFO* modeInfoArray, UINT32 flags) {
  JournalEntry e;
  e.call = "SetDisplayConfig";
  e.flags = flags;
  e.pathsNull = pathArray == nullptr;
  e.modesNull = modeInfoArray == nullptr;
  if (pathArray) e.paths.assign(pathArray, pathArray + numPathArrayElements);
  if (modeInfoArray) e.modes.assign(modeInfoArray, modeInfoArray + numModeInfoArrayElements);
  LONG r;
  if (auto f = TakeFailure("SetDisplayConfig", std::nullopt, flags))
    r = *f;
  else
    r = SetConfig(numPathArrayElements, pathArray, numModeInfoArrayElements, modeInfoArray, flags);
  e.result = r;
  Record(std::move(e));
  if (r != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(r));
  return r;
}

namespace {

std::size_t KnownSize(INT32 type) {
  switch (type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME: return sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME);
    case DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME: return sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME);
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME: return sizeof(DISPLAYCONFIG_ADAPTER_NAME);
    case DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE: return sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_GET);
    case DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE: return sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET);
    default: return sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER);
  }
}

// The packet as passed in; a size that does not fit the type records the header alone, as the
// caller's buffer may be shorter than it claims.
std::vector<BYTE> PacketBytes(const DISPLAYCONFIG_DEVICE_INFO_HEADER* h) {
  std::size_t n = h->size == KnownSize(h->type) ? h->size : sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER);
  const BYTE* p = reinterpret_cast<const BYTE*>(h);
  return std::vector<BYTE>(p, p + n);
}

LONG GetInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* h) {
  World w = Load();
  switch (h->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME: {
      if (h->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME)) return ERROR_INVALID_PARAMETER;
      const Source* s = FindSource(w, h->adapterId, h->id);
      if (!s) return ERROR_INVALID_PARAMETER;
      auto* r = reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(h);
      CopyWide(r->viewGdiDeviceName, 32, Widen(GdiName(s->gdi)));
      return ERROR_SUCCESS;
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME: {
      if (h->size != sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME)) return ERROR_INVALID_PARAMETER;
      const Target* t = FindTarget(w, h->adapterId, h->id);
      if (!t) return ERROR_INVALID_PARAMETER;
      auto* r = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(h);
      std::string name = FriendlyNameOf(*t);
      bool edidOk = t->edid.size() >= 128;
      r->flags.value = 0;
      r->flags.friendlyNameFromEdid = name.empty() ? 0 : 1;
      r->flags.edidIdsValid = edidOk ? 1 : 0;
      r->outputTechnology = static_cast<DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY>(t->tech);
      r->edidManufactureId = edidOk ? static_cast<WORD>(t->edid[8] | (t->edid[9] << 8)) : 0;
      r->edidProductCodeId = edidOk ? static_cast<WORD>(t->edid[10] | (t->edid[11] << 8)) : 0;
      r->connectorInstance = t->connector;
      CopyWide(r->monitorFriendlyDeviceName, 64, Widen(name));
      CopyWide(r->monitorDevicePath, 128, DevicePathVisible(*t) ? Widen(t->devicePath) : std::u16string());
      return ERROR_SUCCESS;
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME: {
      if (h->size != sizeof(DISPLAYCONFIG_ADAPTER_NAME)) return ERROR_INVALID_PARAMETER;
      const Adapter* a = FindAdapter(w, h->adapterId);
      if (!a) return ERROR_INVALID_PARAMETER;
      auto* r = reinterpret_cast<DISPLAYCONFIG_ADAPTER_NAME*>(h);
      CopyWide(r->adapterDevicePath, 128, Widen(a->devicePath));
      return ERROR_SUCCESS;
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE: {
      if (h->size != sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_GET)) return ERROR_INVALID_PARAMETER;
      if (!FindSource(w, h->adapterId, h->id)) return ERROR_INVALID_PARAMETER;
      if (!SourceAttached(w, h->adapterId, h->id)) return ERROR_GEN_FAILURE;
      auto ts = TargetsOnSource(w, h->adapterId, h->id);
      const Target* t = ts.front();
      auto* r = reinterpret_cast<DISPLAYCONFIG_SOURCE_DPI_SCALE_GET*>(h);
      r->minScaleRel = -t->dpiRecommended;
      r->curScaleRel = t->dpiRel;
      r->maxScaleRel = t->dpiMax - t->dpiRecommended;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

}  // namespace

LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* requestPacket) {
  if (!requestPacket) return ERROR_INVALID_PARAMETER;
  JournalEntry e;
  e.call = "DisplayConfigGetDeviceInfo";
  e.packet = PacketBytes(requestPacket);
  LONG r;
  if (auto f = TakeFailure("DisplayConfigGetDeviceInfo", requestPacket->type))
    r = *f;
  else
    r = GetInfo(requestPacket);
  e.result = r;
  Record(std::move(e));
  return r;
}

LONG DisplayConfigSetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* setPacket) {
  if (!setPacket) return ERROR_INVALID_PARAMETER;
  JournalEntry e;
  e.call = "DisplayConfigSetDeviceInfo";
  e.packet = PacketBytes(setPacket);
  LONG r = ERROR_SUCCESS;
  if (auto f = TakeFailure("DisplayConfigSetDeviceInfo", setPacket->type)) {
    r = *f;
  } else if (setPacket->type != DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE) {
    r = ERROR_NOT_SUPPORTED;
  } else if (setPacket->size != sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET)) {
    r = ERROR_INVALID_PARAMETER;
  } else {
    const auto* p = reinterpret_cast<const DISPLAYCONFIG_SOURCE_DPI_SCALE_SET*>(setPacket);
    LUID luid = p->header.adapterId;
    UINT32 src = p->header.id;
    INT32 rel = p->scaleRel;
    World w = Load();
    if (!FindSource(w, luid, src)) {
      r = ERROR_INVALID_PARAMETER;
    } else if (!SourceAttached(w, luid, src)) {
      r = ERROR_GEN_FAILURE;
    } else {
      const Target* t = TargetsOnSource(w, luid, src).front();
      if (rel < -t->dpiRecommended || rel > t->dpiMax - t->dpiRecommended) {
        r = ERROR_INVALID_PARAMETER;
      } else {
        Update([&](World& ww) {
          for (const auto& ap : ww.active)
            if (SameLuid(ap.adapter, luid) && ap.source == src)
              if (Target* tt = FindTarget(ww, luid, ap.target)) tt->dpiRel = rel;
        });
      }
    }
  }
  e.result = r;
  Record(std::move(e));
  return r;
}

}  // namespace w32
