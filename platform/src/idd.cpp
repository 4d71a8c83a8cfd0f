// The framework half of WDF, IddCx and AVRT that a user-mode display driver calls. State lives in
// one process-wide Framework; the control side (w32::ctl::DriverHost) plays the operating system.
#include "w32/idd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "internal/idd_internal.h"
#include "w32/avrt.h"
#include "w32/sync.h"
#include "w32/wdf.h"

namespace w32 {
namespace sim::idd {

Framework& Framework::Get() {
  static Framework* f = new Framework();  // lives as long as the process; driver threads may outlive main
  return *f;
}

std::uintptr_t Framework::NewObject(Kind kind, const WDF_OBJECT_ATTRIBUTES* attrs, std::uintptr_t parent) {
  auto o = std::make_shared<Object>();
  o->kind = kind;
  o->handle = nextHandle;
  nextHandle += 0x10;
  o->parent = parent;
  if (attrs) {
    o->cleanup = attrs->EvtCleanupCallback;
    if (attrs->ContextTypeInfo) {
      std::size_t size = std::max<std::size_t>(attrs->ContextTypeInfo->ContextSize, attrs->ContextSizeOverride);
      auto mem = std::make_unique<std::uint8_t[]>(size ? size : 1);
      std::fill_n(mem.get(), size ? size : 1, std::uint8_t{0});
      o->contexts[attrs->ContextTypeInfo->ContextName] = std::move(mem);
    }
  }
  objects[o->handle] = o;
  return o->handle;
}

std::shared_ptr<Object> Framework::Find(std::uintptr_t h, std::optional<Kind> kind) {
  auto it = objects.find(h);
  if (it == objects.end()) return nullptr;
  if (kind && it->second->kind != *kind) return nullptr;
  return it->second;
}

void Framework::Delete(std::uintptr_t h) {
  std::vector<std::shared_ptr<Object>> doomed;
  {
    std::lock_guard lk(mu);
    // Children first, deepest last added first.
    std::vector<std::uintptr_t> order{h};
    for (std::size_t i = 0; i < order.size(); ++i)
      for (auto& [k, o] : objects)
        if (o->parent == order[i]) order.push_back(k);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      auto o = Find(*it);
      if (!o) continue;
      doomed.push_back(o);
    }
  }
  for (auto& o : doomed) {
    if (o->cleanup) {
      try {
        o->cleanup(reinterpret_cast<WDFOBJECT>(o->handle));
      } catch (...) {
        Log("exception escaped a cleanup callback");
      }
    }
  }
  std::lock_guard lk(mu);
  for (auto& o : doomed) {
    objects.erase(o->handle);
    if (o->kind == Kind::SwapChain) {
      auto it = swapChains.find(o->handle);
      if (it != swapChains.end()) {
        CloseHandle(it->second->event);
        swapChains.erase(it);
      }
      for (auto& [mh, m] : monitors)
        if (m.swapChain == o->handle) m.swapChain = 0;
      LogLocked("SwapChainDeleted");
    }
    if (o->kind == Kind::WaitLock) locks.erase(o->handle);
    if (o->kind == Kind::Request) requests.erase(o->handle);
  }
  changed.notify_all();
}

std::optional<FailureSpec> Framework::TakeFailure(const std::string& call) {
  std::lock_guard lk(failMu);
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    FailureSpec f = *it;
    if (it->count > 0 && --it->count == 0) failures.erase(it);
    return f;
  }
  return std::nullopt;
}

void Framework::Log(std::string line) {
  std::lock_guard lk(journalMu);
  journal.push_back(std::move(line));
}
void Framework::LogLocked(std::string line) { Log(std::move(line)); }

std::optional<std::int32_t> Injected(const std::string& call) {
  auto f = Framework::Get().TakeFailure(call);
  if (!f) return std::nullopt;
  if (f->throws) throw std::runtime_error(call + " failed (injected)");
  return f->code;
}

namespace {
Framework& F() { return Framework::Get(); }
std::uintptr_t H(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
std::string Hex(std::int32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}
}  // namespace

}  // namespace sim::idd

using sim::idd::F;
using sim::idd::H;
using sim::idd::Hex;
using sim::idd::Injected;
using sim::idd::Kind;

// --- WDF ---------------------------------------------------------------------------------------------

void RtlInitUnicodeString(UNICODE_STRING* d, const char16_t* s) {
  std::size_t n = 0;
  if (s)
    while (s[n]) ++n;
  d->Buffer = const_cast<char16_t*>(s);
  d->Length = static_cast<USHORT>(n * 2);
  d->MaximumLength = static_cast<USHORT>(s ? n * 2 + 2 : 0);
}

void* WdfObjectGetTypedContextWorker(WDFOBJECT h, PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
  if (!h || !info) return nullptr;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto o = f.Find(H(h));
  if (!o) return nullptr;
  auto it = o->contexts.find(info->ContextName);
  return it == o->contexts.end() ? nullptr : it->second.get();
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES attrs, WDF_DRIVER_CONFIG* cfg,
                         WDFDRIVER* driver) {
  if (!cfg || cfg->Size != sizeof(WDF_DRIVER_CONFIG)) return STATUS_INFO_LENGTH_MISMATCH;
  if (auto c = Injected("WdfDriverCreate")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (f.driver) return STATUS_OBJECT_NAME_COLLISION;
  f.driverConfig = *cfg;
  f.driver = f.NewObject(Kind::Driver, attrs, 0);
  if (driver) *driver = reinterpret_cast<WDFDRIVER>(f.driver);
  f.LogLocked("WdfDriverCreate");
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT, WDF_PNPPOWER_EVENT_CALLBACKS* cb) {
  if (!cb) return;
  auto& f = F();
  std::lock_guard lk(f.mu);
  f.pnp = *cb;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attrs, WDFDEVICE* device) {
  if (!init || !*init || !device) return STATUS_INVALID_PARAMETER;
  if (auto c = Injected("WdfDeviceCreate")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (f.device) return STATUS_OBJECT_NAME_COLLISION;
  f.device = f.NewObject(Kind::Device, attrs, f.driver);
  *device = reinterpret_cast<WDFDEVICE>(f.device);
  *init = nullptr;  // the framework owns the init structure now
  f.LogLocked("WdfDeviceCreate");
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING name) {
  if (!name || !name->Buffer) return STATUS_INVALID_PARAMETER;
  if (auto c = Injected("WdfDeviceCreateSymbolicLink")) return *c;
  std::u16string full(name->Buffer, name->Length / 2);
  const std::u16string prefixes[] = {u"\\DosDevices\\Global\\", u"\\DosDevices\\", u"\\??\\"};
  std::u16string link;
  for (const auto& p : prefixes)
    if (full.rfind(p, 0) == 0) {
      link = full.substr(p.size());
      break;
    }
  if (link.empty()) return STATUS_INVALID_PARAMETER;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (!f.Find(H(device), Kind::Device)) return STATUS_INVALID_HANDLE;
  f.links.push_back(link);
  f.LogLocked("WdfDeviceCreateSymbolicLink");
  f.changed.notify_all();
  return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES attrs, WDFWAITLOCK* lock) {
  if (!lock) return STATUS_INVALID_PARAMETER;
  *lock = nullptr;
  if (auto c = Injected("WdfWaitLockCreate")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = f.NewObject(Kind::WaitLock, attrs, attrs ? H(attrs->ParentObject) : 0);
  f.locks[h] = std::make_shared<sim::idd::WaitLockState>();
  *lock = reinterpret_cast<WDFWAITLOCK>(h);
  return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, LONGLONG* timeout) {
  std::shared_ptr<sim::idd::WaitLockState> s;
  {
    auto& f = F();
    std::lock_guard lk(f.mu);
    auto it = f.locks.find(H(lock));
    if (it == f.locks.end()) return STATUS_INVALID_HANDLE;
    s = it->second;
  }
  std::unique_lock lk(s->m);
  if (!timeout) {
    s->cv.wait(lk, [&] { return !s->held; });
  } else if (*timeout == 0) {
    if (s->held) return STATUS_TIMEOUT;
  } else {
    // Negative: relative, in 100-ns units.
    auto d = std::chrono::nanoseconds((*timeout < 0 ? -*timeout : *timeout) * 100);
    if (!s->cv.wait_for(lk, d, [&] { return !s->held; })) return STATUS_TIMEOUT;
  }
  s->held = true;
  return STATUS_SUCCESS;
}

void WdfWaitLockRelease(WDFWAITLOCK lock) {
  std::shared_ptr<sim::idd::WaitLockState> s;
  {
    auto& f = F();
    std::lock_guard lk(f.mu);
    auto it = f.locks.find(H(lock));
    if (it == f.locks.end()) return;
    s = it->second;
  }
  {
    std::lock_guard lk(s->m);
    s->held = false;
  }
  s->cv.notify_one();
}

void WdfObjectDelete(WDFOBJECT object) {
  if (!object) return;
  F().Delete(H(object));
}

namespace {
NTSTATUS RetrieveBuffer(const char* call, WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length,
                        bool input) {
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (auto c = Injected(call)) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto it = f.requests.find(H(request));
  if (it == f.requests.end()) return STATUS_INVALID_HANDLE;
  auto& bytes = input ? it->second->in : it->second->out;
  if (bytes.empty() || bytes.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
  if (buffer) *buffer = bytes.data();
  if (length) *length = bytes.size();
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST r, std::size_t min, PVOID* buf, std::size_t* len) {
  return RetrieveBuffer("WdfRequestRetrieveInputBuffer", r, min, buf, len, true);
}
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST r, std::size_t min, PVOID* buf, std::size_t* len) {
  return RetrieveBuffer("WdfRequestRetrieveOutputBuffer", r, min, buf, len, false);
}

void WdfRequestSetInformation(WDFREQUEST r, ULONG_PTR information) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto it = f.requests.find(H(r));
  if (it != f.requests.end()) it->second->information = information;
}

void WdfRequestComplete(WDFREQUEST r, NTSTATUS status) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto it = f.requests.find(H(r));
  if (it == f.requests.end() || it->second->completed) {
    f.LogLocked("WdfRequestComplete on a request that is not pending");
    return;
  }
  it->second->completed = true;
  it->second->status = status;
  f.changed.notify_all();
}


// --- IddCx ---------------------------------------------------------------------------------------------

bool IddCxIsStructFieldAvailable(const char* structName, std::size_t fieldEnd) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (std::string(structName) == "IDD_CX_CLIENT_CONFIG") {
    std::size_t size = f.frameworkMinor >= 10 ? sizeof(IDD_CX_CLIENT_CONFIG)
                                              : offsetof(IDD_CX_CLIENT_CONFIG, EvtIddCxAdapterQueryTargetInfo);
    return fieldEnd <= size;
  }
  return true;
}

bool IddCxIsFunctionAvailable(const char* name) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  std::string n = name;
  if (f.unavailable.count(n)) return false;
  if (n == "IddCxSwapChainReleaseAndAcquireBuffer2") return f.frameworkMinor >= 10;
  return true;
}

NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* cfg) {
  if (!init || !cfg) return STATUS_INVALID_PARAMETER;
  if (auto c = Injected("IddCxDeviceInitConfig")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  std::size_t known = f.frameworkMinor >= 10 ? sizeof(IDD_CX_CLIENT_CONFIG)
                                             : offsetof(IDD_CX_CLIENT_CONFIG, EvtIddCxAdapterQueryTargetInfo);
  if (cfg->Size < offsetof(IDD_CX_CLIENT_CONFIG, EvtIddCxMonitorSetGammaRamp)) return STATUS_INFO_LENGTH_MISMATCH;
  f.client = IDD_CX_CLIENT_CONFIG{};
  std::memcpy(&f.client, cfg, std::min<std::size_t>(known, cfg->Size));
  if (!f.client.EvtIddCxDeviceIoControl || !f.client.EvtIddCxAdapterInitFinished ||
      !f.client.EvtIddCxMonitorAssignSwapChain || !f.client.EvtIddCxMonitorUnassignSwapChain)
    return STATUS_INVALID_PARAMETER;
  bool v2 = f.client.EvtIddCxParseMonitorDescription2 && f.client.EvtIddCxMonitorQueryTargetModes2;
  bool v1 = f.client.EvtIddCxParseMonitorDescription && f.client.EvtIddCxMonitorQueryTargetModes;
  if (!v1 && !v2) return STATUS_INVALID_PARAMETER;
  f.clientConfigured = true;
  f.LogLocked(std::string("IddCxDeviceInitConfig callbacks=") + (v2 ? "V2" : "V1"));
  return STATUS_SUCCESS;
}

NTSTATUS IddCxDeviceInitialize(WDFDEVICE device) {
  if (auto c = Injected("IddCxDeviceInitialize")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (!f.Find(H(device), Kind::Device) || !f.clientConfigured) return STATUS_INVALID_DEVICE_STATE;
  f.iddInitialized = true;
  f.LogLocked("IddCxDeviceInitialize");
  return STATUS_SUCCESS;
}

NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out) {
  if (!in || !out || !in->pCaps) return STATUS_INVALID_PARAMETER;
  out->AdapterObject = nullptr;
  if (auto c = Injected("IddCxAdapterInitAsync")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (!f.Find(H(in->WdfDevice), Kind::Device) || !f.iddInitialized) return STATUS_INVALID_DEVICE_STATE;
  if (in->pCaps->Size != sizeof(IDDCX_ADAPTER_CAPS) || in->pCaps->MaxMonitorsSupported == 0)
    return STATUS_INVALID_PARAMETER;
  if ((in->pCaps->Flags & IDDCX_ADAPTER_FLAGS_CAN_PROCESS_FP16) && f.frameworkMinor < 10) return STATUS_INVALID_PARAMETER;
  if (f.adapter) {
    // A later D0 entry initialises a new adapter object in place of the old one.
    f.objects.erase(f.adapter);
  }
  f.caps = *in->pCaps;
  f.adapter = f.NewObject(Kind::Adapter, in->ObjectAttributes, f.device);
  f.adapterInitPending = true;
  out->AdapterObject = reinterpret_cast<IDDCX_ADAPTER>(f.adapter);
  f.LogLocked("IddCxAdapterInitAsync");
  return STATUS_SUCCESS;
}

NTSTATUS IddCxAdapterSetRenderAdapter(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTERSETRENDERADAPTER* in) {
  if (!in) return STATUS_INVALID_PARAMETER;
  if (auto c = Injected("IddCxAdapterSetRenderAdapter")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (!f.Find(H(adapter), Kind::Adapter)) return STATUS_INVALID_HANDLE;
  f.preferredRender = in->PreferredRenderAdapter;
  char b[64];
  std::snprintf(b, sizeof b, "IddCxAdapterSetRenderAdapter %08X-%08X", static_cast<unsigned>(in->PreferredRenderAdapter.HighPart),
                in->PreferredRenderAdapter.LowPart);
  f.LogLocked(b);
  return STATUS_SUCCESS;
}

NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in, IDARG_OUT_MONITORCREATE* out) {
  if (!in || !out || !in->pMonitorInfo) return STATUS_INVALID_PARAMETER;
  out->MonitorObject = nullptr;
  if (auto c = Injected("IddCxMonitorCreate")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  if (!adapter || !f.Find(H(adapter), Kind::Adapter)) return STATUS_INVALID_HANDLE;
  const auto& mi = *in->pMonitorInfo;
  if (mi.Size != sizeof(IDDCX_MONITOR_INFO) || mi.MonitorDescription.Type != IDDCX_MONITOR_DESCRIPTION_TYPE_EDID ||
      !mi.MonitorDescription.pData || mi.MonitorDescription.DataSize < 128 || mi.MonitorDescription.DataSize % 128)
    return STATUS_INVALID_PARAMETER;
  std::size_t active = 0;
  for (auto& [h, m] : f.monitors)
    if (m.arrived) ++active;
  if (active >= f.caps.MaxMonitorsSupported) return STATUS_INSUFFICIENT_RESOURCES;
  auto h = f.NewObject(Kind::Monitor, in->ObjectAttributes, f.adapter);
  sim::idd::MonitorState m;
  m.handle = h;
  m.connector = mi.ConnectorIndex;
  m.info = mi;
  auto* p = static_cast<const BYTE*>(mi.MonitorDescription.pData);
  m.edid.assign(p, p + mi.MonitorDescription.DataSize);
  m.containerId = mi.MonitorContainerId;
  f.monitors[h] = std::move(m);
  out->MonitorObject = reinterpret_cast<IDDCX_MONITOR>(h);
  f.LogLocked("IddCxMonitorCreate connector=" + std::to_string(mi.ConnectorIndex));
  return STATUS_SUCCESS;
}

}  // namespace w32

namespace w32 {

namespace {

UINT HzOf(const DISPLAYCONFIG_RATIONAL& r) {
  return r.Denominator ? static_cast<UINT>((static_cast<UINT64>(r.Numerator) + r.Denominator / 2) / r.Denominator) : 0;
}

// Asks the driver for the monitor's modes as Windows does on arrival: the monitor description
// (size query, then the modes and the preferred index), then the target modes.
std::vector<sim::idd::ctl_mode> QueryModes(const IDD_CX_CLIENT_CONFIG& c, IDDCX_MONITOR monitor,
                                           const IDDCX_MONITOR_DESCRIPTION& desc, bool v2) {
  using sim::idd::ctl_mode;
  std::vector<ctl_mode> monitorModes, targetModes;
  UINT preferred = 0;
  IDARG_OUT_PARSEMONITORDESCRIPTION pout{};
  if (v2) {
    IDARG_IN_PARSEMONITORDESCRIPTION2 in{desc, 0, nullptr};
    c.EvtIddCxParseMonitorDescription2(&in, &pout);
    std::vector<IDDCX_MONITOR_MODE2> modes(pout.MonitorModeBufferOutputCount);
    in.MonitorModeBufferInputCount = static_cast<UINT>(modes.size());
    in.pMonitorModes = modes.data();
    if (NT_SUCCESS(c.EvtIddCxParseMonitorDescription2(&in, &pout))) {
      for (auto& m : modes)
        monitorModes.push_back({m.MonitorVideoSignalInfo.activeSize.cx, m.MonitorVideoSignalInfo.activeSize.cy,
                                HzOf(m.MonitorVideoSignalInfo.vSyncFreq)});
      preferred = pout.PreferredMonitorModeIdx;
    }
    IDARG_IN_QUERYTARGETMODES2 qin{desc, 0, nullptr};
    IDARG_OUT_QUERYTARGETMODES qout{};
    c.EvtIddCxMonitorQueryTargetModes2(monitor, &qin, &qout);
    std::vector<IDDCX_TARGET_MODE2> tmodes(qout.TargetModeBufferOutputCount);
    qin.TargetModeBufferInputCount = static_cast<UINT>(tmodes.size());
    qin.pTargetModes = tmodes.data();
    if (NT_SUCCESS(c.EvtIddCxMonitorQueryTargetModes2(monitor, &qin, &qout)))
      for (auto& m : tmodes) {
        auto& s = m.TargetVideoSignalInfo.targetVideoSignalInfo;
        targetModes.push_back({s.activeSize.cx, s.activeSize.cy, HzOf(s.vSyncFreq)});
      }
  } else {
    IDARG_IN_PARSEMONITORDESCRIPTION in{desc, 0, nullptr};
    c.EvtIddCxParseMonitorDescription(&in, &pout);
    std::vector<IDDCX_MONITOR_MODE> modes(pout.MonitorModeBufferOutputCount);
    in.MonitorModeBufferInputCount = static_cast<UINT>(modes.size());
    in.pMonitorModes = modes.data();
    if (NT_SUCCESS(c.EvtIddCxParseMonitorDescription(&in, &pout))) {
      for (auto& m : modes)
        monitorModes.push_back({m.MonitorVideoSignalInfo.activeSize.cx, m.MonitorVideoSignalInfo.activeSize.cy,
                                HzOf(m.MonitorVideoSignalInfo.vSyncFreq)});
      preferred = pout.PreferredMonitorModeIdx;
    }
    IDARG_IN_QUERYTARGETMODES qin{desc, 0, nullptr};
    IDARG_OUT_QUERYTARGETMODES qout{};
    c.EvtIddCxMonitorQueryTargetModes(monitor, &qin, &qout);
    std::vector<IDDCX_TARGET_MODE> tmodes(qout.TargetModeBufferOutputCount);
    qin.TargetModeBufferInputCount = static_cast<UINT>(tmodes.size());
    qin.pTargetModes = tmodes.data();
    if (NT_SUCCESS(c.EvtIddCxMonitorQueryTargetModes(monitor, &qin, &qout)))
      for (auto& m : tmodes) {
        auto& s = m.TargetVideoSignalInfo.targetVideoSignalInfo;
        targetModes.push_back({s.activeSize.cx, s.activeSize.cy, HzOf(s.vSyncFreq)});
      }
  }
  std::vector<ctl_mode> out;
  if (preferred < monitorModes.size()) out.push_back(monitorModes[preferred]);
  for (auto& m : targetModes.empty() ? monitorModes : targetModes)
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

}  // namespace

NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = IDARG_OUT_MONITORARRIVAL{};
  if (auto c = Injected("IddCxMonitorArrival")) return *c;
  auto& f = F();
  IDD_CX_CLIENT_CONFIG client;
  IDDCX_MONITOR_DESCRIPTION desc;
  sim::idd::Arrival arrival;
  {
    std::lock_guard lk(f.mu);
    auto it = f.monitors.find(H(monitor));
    if (it == f.monitors.end()) return STATUS_INVALID_HANDLE;
    if (it->second.arrived) return STATUS_INVALID_DEVICE_STATE;
    client = f.client;
    desc = it->second.info.MonitorDescription;
    desc.pData = it->second.edid.data();
    arrival.connector = it->second.connector;
    arrival.targetId = 0x100 + it->second.connector;
    arrival.adapter = f.adapterLuid;
    arrival.edid = it->second.edid;
    arrival.tech = it->second.info.MonitorType;
  }
  bool v2 = client.EvtIddCxParseMonitorDescription2 && client.EvtIddCxMonitorQueryTargetModes2;
  try {
    arrival.modes = QueryModes(client, monitor, desc, v2);
  } catch (...) {
    f.Log("exception escaped a mode callback");
    return STATUS_UNSUCCESSFUL;
  }
  if (arrival.modes.empty()) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lk(f.mu);
    auto it = f.monitors.find(H(monitor));
    if (it == f.monitors.end()) return STATUS_INVALID_HANDLE;
    it->second.arrived = true;
    it->second.targetId = arrival.targetId;
    f.arrivalOrder.push_back(H(monitor));
    f.LogLocked("MonitorArrival connector=" + std::to_string(arrival.connector) + " target=" +
                std::to_string(arrival.targetId) + " modes=" + std::to_string(arrival.modes.size()));
  }
  if (f.onArrival) f.onArrival(arrival);
  out->OsAdapterLuid = arrival.adapter;
  out->OsTargetId = arrival.targetId;
  {
    std::lock_guard lk(f.mu);
    f.changed.notify_all();
  }
  return STATUS_SUCCESS;
}

NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor) {
  if (auto c = Injected("IddCxMonitorDeparture")) return *c;
  auto& f = F();
  UINT targetId = 0;
  LUID adapter;
  std::uintptr_t swapChain = 0;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign = nullptr;
  {
    std::lock_guard lk(f.mu);
    auto it = monitor ? f.monitors.find(H(monitor)) : f.monitors.end();
    if (it == f.monitors.end() || !it->second.arrived) return STATUS_INVALID_PARAMETER;
    it->second.arrived = false;
    targetId = it->second.targetId;
    adapter = f.adapterLuid;
    swapChain = it->second.swapChain;
    unassign = f.client.EvtIddCxMonitorUnassignSwapChain;
    f.arrivalOrder.erase(std::remove(f.arrivalOrder.begin(), f.arrivalOrder.end(), H(monitor)), f.arrivalOrder.end());
    if (swapChain) {
      auto sc = f.swapChains.find(swapChain);
      if (sc != f.swapChains.end()) sc->second->unassigned = true;
    }
    f.LogLocked("MonitorDeparture connector=" + std::to_string(it->second.connector));
  }
  if (f.onDeparture) f.onDeparture(adapter, targetId);
  // The path goes with the monitor: Windows takes its swap chain back before the monitor object goes.
  if (swapChain && unassign) {
    try {
      NTSTATUS s = unassign(monitor);
      f.Log("UnassignSwapChain -> " + Hex(s));
    } catch (...) {
      f.Log("exception escaped the unassign callback");
    }
  }
  f.Delete(H(monitor));
  {
    std::lock_guard lk(f.mu);
    f.monitors.erase(H(monitor));
    f.changed.notify_all();
  }
  return STATUS_SUCCESS;
}

// --- swap chains -------------------------------------------------------------------------------------

namespace {
std::shared_ptr<sim::idd::SwapChainState> SwapChainOf(IDDCX_SWAPCHAIN h) {
  auto& f = F();
  auto it = f.swapChains.find(H(h));
  return it == f.swapChains.end() ? nullptr : it->second;
}
}  // namespace

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN h, const IDARG_IN_SWAPCHAINSETDEVICE* in) {
  if (!in || !in->pDevice) return E_INVALIDARG;
  if (auto c = Injected("IddCxSwapChainSetDevice")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto sc = SwapChainOf(h);
  if (!sc) return E_HANDLE;
  if (sc->unassigned) return DXGI_ERROR_ACCESS_LOST;
  ComPtr<IDXGIAdapter> a;
  if (FAILED(in->pDevice->GetAdapter(a.GetAddressOf()))) return E_INVALIDARG;
  DXGI_ADAPTER_DESC d;
  a->GetDesc(&d);
  // The device must live on the render adapter Windows named for the swap chain.
  if (!(d.AdapterLuid == sc->renderLuid)) return E_INVALIDARG;
  ComPtr<ID3D11Device> dev;
  if (FAILED(in->pDevice->QueryInterface(IID_PPV_ARGS(dev.GetAddressOf())))) return E_INVALIDARG;
  sc->device = in->pDevice;
  sc->d3dDevice = dev;
  f.LogLocked("IddCxSwapChainSetDevice");
  return S_OK;
}

namespace {
HRESULT Acquire(IDDCX_SWAPCHAIN h, const char* call, IDXGIResource** surface, UINT* frameNumber, UINT* dirtyCount) {
  if (auto c = Injected(call)) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto sc = SwapChainOf(h);
  if (!sc) return E_HANDLE;
  // Releasing the previous buffer.
  sc->current.Reset();
  sc->currentDirty.clear();
  sc->acquired = false;
  if (sc->acquireResult) {
    HRESULT hr = *sc->acquireResult;
    if (!sc->acquireSticky) sc->acquireResult.reset();
    return hr;
  }
  if (sc->unassigned) return DXGI_ERROR_ACCESS_LOST;
  if (!sc->d3dDevice) return DXGI_ERROR_INVALID_CALL;
  if (sc->frames.empty()) return E_PENDING;
  sim::HostFrame frame = std::move(sc->frames.front());
  sc->frames.pop_front();
  D3D11_TEXTURE2D_DESC d{};
  d.Width = frame.width;
  d.Height = frame.height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = frame.format;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  std::vector<std::uint8_t> black;
  const std::uint8_t* data = frame.pixels.data();
  if (frame.pixels.size() < static_cast<std::size_t>(frame.width) * frame.height * 4) {
    black.assign(static_cast<std::size_t>(frame.width) * frame.height * 4, 0);
    data = black.data();
  }
  D3D11_SUBRESOURCE_DATA init{data, frame.width * 4, 0};
  HRESULT hr = sc->d3dDevice->CreateTexture2D(&d, &init, sc->current.GetAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<IDXGIResource> res;
  hr = sc->current.As(&res);
  if (FAILED(hr)) return hr;
  sc->currentDirty = std::move(frame.dirty);
  sc->acquired = true;
  ++sc->frameNumber;
  *surface = res.Detach();  // the caller's reference, released when it is done with the frame
  *frameNumber = sc->frameNumber;
  *dirtyCount = static_cast<UINT>(sc->currentDirty.size());
  return S_OK;
}
}  // namespace

HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN h, IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  if (!out) return E_INVALIDARG;
  out->MetaData = IDDCX_METADATA{};
  out->MetaData.Size = sizeof(IDDCX_METADATA);
  return Acquire(h, "IddCxSwapChainReleaseAndAcquireBuffer", &out->MetaData.pSurface,
                 &out->MetaData.PresentationFrameNumber, &out->MetaData.DirtyRectCount);
}

HRESULT IddCxSwapChainReleaseAndAcquireBuffer2(IDDCX_SWAPCHAIN h, const IDARG_IN_RELEASEANDACQUIREBUFFER2* in,
                                               IDARG_OUT_RELEASEANDACQUIREBUFFER2* out) {
  if (!in || !out || in->Size != sizeof(IDARG_IN_RELEASEANDACQUIREBUFFER2)) return E_INVALIDARG;
  if (!IddCxIsFunctionAvailable("IddCxSwapChainReleaseAndAcquireBuffer2")) return E_NOTIMPL;
  if (in->AcquireSystemMemoryBuffer) return E_NOTIMPL;  // only GPU surfaces are modelled
  out->MetaData = IDDCX_METADATA2{};
  out->MetaData.Size = sizeof(IDDCX_METADATA2);
  HRESULT hr = Acquire(h, "IddCxSwapChainReleaseAndAcquireBuffer2", &out->MetaData.pSurface,
                       &out->MetaData.PresentationFrameNumber, &out->MetaData.DirtyRectCount);
  if (SUCCEEDED(hr)) out->MetaData.SurfaceFormat = DXGI_FORMAT_B8G8R8A8_UNORM;
  return hr;
}

HRESULT IddCxSwapChainGetDirtyRects(IDDCX_SWAPCHAIN h, const IDARG_IN_GETDIRTYRECTS* in, IDARG_OUT_GETDIRTYRECTS* out) {
  if (!in || !out) return E_INVALIDARG;
  out->DirtyRectOutCount = 0;
  if (auto c = Injected("IddCxSwapChainGetDirtyRects")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto sc = SwapChainOf(h);
  if (!sc) return E_HANDLE;
  if (!sc->acquired) return DXGI_ERROR_INVALID_CALL;
  UINT n = static_cast<UINT>(sc->currentDirty.size());
  out->DirtyRectOutCount = n;
  if (in->DirtyRectInCount < n) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (n && !in->pDirtyRects) return E_INVALIDARG;
  std::copy(sc->currentDirty.begin(), sc->currentDirty.end(), in->pDirtyRects);
  return S_OK;
}

HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN h) {
  if (auto c = Injected("IddCxSwapChainFinishedProcessingFrame")) return *c;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto sc = SwapChainOf(h);
  if (!sc) return E_HANDLE;
  if (!sc->acquired) return DXGI_ERROR_INVALID_CALL;
  if (sc->unassigned) return DXGI_ERROR_ACCESS_LOST;
  ++sc->finished;
  f.changed.notify_all();
  return S_OK;
}

HRESULT IddCxSwapChainReportFrameStatistics(IDDCX_SWAPCHAIN h, const IDARG_IN_REPORTFRAMESTATISTICS* in) {
  if (!in) return E_INVALIDARG;
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto sc = SwapChainOf(h);
  if (!sc) return E_HANDLE;
  for (auto& [mh, m] : f.monitors)
    if (m.swapChain == H(h)) m.stats.push_back({in->FrameStatistics.PresentationFrameNumber, in->FrameStatistics.FrameStatus, sc->finished});
  f.LogLocked("FrameStatistics connector=" + std::to_string(sc->connector) + " finished=" + std::to_string(sc->finished) +
              " status=" + std::to_string(in->FrameStatistics.FrameStatus));
  f.changed.notify_all();
  return S_OK;
}

// --- AVRT ----------------------------------------------------------------------------------------------

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task, LPDWORD index) {
  if (!index) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto c = Injected("AvSetMmThreadCharacteristicsW")) {
    SetLastError(static_cast<DWORD>(*c));
    return nullptr;
  }
  static const std::u16string_view kTasks[] = {u"Audio", u"Capture", u"Distribution", u"Games", u"Playback",
                                               u"Pro Audio", u"Window Manager"};
  std::u16string t = task ? task : u"";
  if (std::find(std::begin(kTasks), std::end(kTasks), t) == std::end(kTasks)) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  auto& f = F();
  std::lock_guard lk(f.mu);
  std::uintptr_t h = f.nextHandle;
  f.nextHandle += 0x10;
  f.avrtHandles[h] = std::this_thread::get_id();
  *index = static_cast<DWORD>(f.avrtHandles.size());
  f.LogLocked("AvSetMmThreadCharacteristics " + std::string(t.begin(), t.end()));
  return reinterpret_cast<HANDLE>(h);
}

BOOL AvRevertMmThreadCharacteristics(HANDLE h) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto it = f.avrtHandles.find(H(h));
  if (it == f.avrtHandles.end() || it->second != std::this_thread::get_id()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  f.avrtHandles.erase(it);
  f.LogLocked("AvRevertMmThreadCharacteristics");
  return TRUE;
}

}  // namespace w32
