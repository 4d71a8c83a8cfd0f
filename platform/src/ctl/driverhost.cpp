#include "w32/ctl/driverhost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "../internal/d3d11_internal.h"
#include "../internal/idd_internal.h"
#include "w32/clock.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace w32 {
struct DRIVER_OBJECT {
  int reserved;
};
struct WDFDEVICE_INIT {
  int reserved;
};
}  // namespace w32

namespace w32::ctl {

namespace {

using sim::idd::Framework;
using sim::idd::Kind;

Framework& F() { return Framework::Get(); }
std::string Hex(std::int32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

DRIVER_OBJECT g_driverObject{};
WDFDEVICE_INIT g_deviceInit{};
char16_t g_registryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VirelithVirtualDisplay";

std::mutex g_followMutex;
std::thread g_follow;
std::atomic<bool> g_followStop{false};

void InstallTopologyHooks() {
  auto& f = F();
  f.onArrival = [](const sim::idd::Arrival& a) {
    auto& fw = F();
    bool addAdapter = false;
    {
      std::lock_guard lk(fw.mu);
      addAdapter = !fw.adapterInTopology;
      fw.adapterInTopology = true;
    }
    if (addAdapter) display::AddAdapter({a.adapter, "Virelith Virtual Display", "ROOT\\DISPLAY\\0000", 16});
    display::MonitorSpec m;
    m.adapter = a.adapter;
    m.targetId = a.targetId;
    m.edid = a.edid;
    m.tech = a.tech;
    for (auto& mode : a.modes) m.modes.push_back({mode.width, mode.height, mode.hz});
    m.connector = a.connector;
    m.active = false;
    display::AddMonitor(m);
  };
  f.onDeparture = [](const LUID& adapter, UINT targetId) { display::RemoveMonitor(adapter, targetId); };
}

std::uintptr_t MonitorByConnector(Framework& f, UINT connector) {
  for (auto h : f.arrivalOrder) {
    auto it = f.monitors.find(h);
    if (it != f.monitors.end() && it->second.connector == connector) return h;
  }
  return 0;
}

LUID RenderAdapterFor(const std::optional<LUID>& preferred) {
  auto all = sim::d3d::CurrentAdapters();
  if (preferred)
    for (auto& a : all)
      if (a.luid == *preferred) return a.luid;
  for (auto& a : all)
    if (!a.software) return a.luid;
  return sim::d3d::kWarpLuid;
}

}  // namespace

void DriverHost::SetFrameworkVersion(UINT minor) {
  std::lock_guard lk(F().mu);
  F().frameworkMinor = minor;
}
void DriverHost::SetFunctionAvailable(const std::string& fn, bool available) {
  std::lock_guard lk(F().mu);
  if (available)
    F().unavailable.erase(fn);
  else
    F().unavailable.insert(fn);
}
void DriverHost::SetAdapterLuid(LUID luid) {
  std::lock_guard lk(F().mu);
  F().adapterLuid = luid;
}
void DriverHost::Fail(const std::string& call, std::int32_t code, int count, int skip, bool throws) {
  std::lock_guard lk(F().failMu);
  F().failures.push_back({call, code, skip, count, throws});
}
void DriverHost::ClearFailures() {
  std::lock_guard lk(F().failMu);
  F().failures.clear();
}

void DriverHost::Install(const std::string& driverDesc, const std::string& driverVersion, const std::string& instance) {
  nlohmann::json j;
  j["SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\" + instance] = {
      {"DriverDesc", {{"REG_SZ", driverDesc}}}, {"DriverVersion", {{"REG_SZ", driverVersion}}}};
  Registry::seed("HKLM", j.dump());
  F().Log("Install " + instance);
}

NTSTATUS DriverHost::Start(DriverEntryFn entry) {
  auto& f = F();
  InstallTopologyHooks();
  bool entered;
  {
    std::lock_guard lk(f.mu);
    entered = f.driverEntered;
  }
  if (!entered) {
    UNICODE_STRING reg;
    RtlInitUnicodeString(&reg, g_registryPath);
    NTSTATUS s;
    try {
      s = entry(&g_driverObject, &reg);
    } catch (...) {
      f.Log("exception escaped DriverEntry");
      s = STATUS_UNSUCCESSFUL;
    }
    f.Log("DriverEntry -> " + Hex(s));
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard lk(f.mu);
    f.driverEntered = true;
  }
  PFN_WDF_DRIVER_DEVICE_ADD add;
  WDFDRIVER driver;
  {
    std::lock_guard lk(f.mu);
    if (f.device) return STATUS_INVALID_DEVICE_STATE;
    add = f.driverConfig.EvtDriverDeviceAdd;
    driver = reinterpret_cast<WDFDRIVER>(f.driver);
    f.pnp = WDF_PNPPOWER_EVENT_CALLBACKS{};
    f.client = IDD_CX_CLIENT_CONFIG{};
    f.clientConfigured = false;
    f.iddInitialized = false;
    f.links.clear();
  }
  if (!add) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS s;
  try {
    s = add(driver, &g_deviceInit);
  } catch (...) {
    f.Log("exception escaped DeviceAdd");
    s = STATUS_UNSUCCESSFUL;
  }
  f.Log("DeviceAdd -> " + Hex(s));
  if (!NT_SUCCESS(s)) {
    std::uintptr_t dev;
    {
      std::lock_guard lk(f.mu);
      dev = f.device;
    }
    if (dev) {
      f.Delete(dev);
      std::lock_guard lk(f.mu);
      f.device = 0;
    }
    return s;
  }
  return D0Entry(WdfPowerDeviceD3Final);
}

NTSTATUS DriverHost::D0Entry(WDF_POWER_DEVICE_STATE previous) {
  auto& f = F();
  PFN_WDF_DEVICE_D0_ENTRY d0;
  WDFDEVICE device;
  {
    std::lock_guard lk(f.mu);
    d0 = f.pnp.EvtDeviceD0Entry;
    device = reinterpret_cast<WDFDEVICE>(f.device);
  }
  if (!device) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS s = STATUS_SUCCESS;
  if (d0) {
    try {
      s = d0(device, previous);
    } catch (...) {
      f.Log("exception escaped D0Entry");
      s = STATUS_UNSUCCESSFUL;
    }
  }
  f.Log("D0Entry(" + std::to_string(previous) + ") -> " + Hex(s));
  if (!NT_SUCCESS(s)) return s;
  PFN_IDD_CX_ADAPTER_INIT_FINISHED finished = nullptr;
  IDDCX_ADAPTER adapter = nullptr;
  {
    std::lock_guard lk(f.mu);
    if (f.adapterInitPending) {
      f.adapterInitPending = false;
      finished = f.client.EvtIddCxAdapterInitFinished;
      adapter = reinterpret_cast<IDDCX_ADAPTER>(f.adapter);
    }
  }
  if (finished) {
    NTSTATUS initStatus = STATUS_SUCCESS;
    if (auto c = f.TakeFailure("AdapterInitStatus")) initStatus = c->code;
    IDARG_IN_ADAPTER_INIT_FINISHED in{initStatus};
    NTSTATUS r;
    try {
      r = finished(adapter, &in);
    } catch (...) {
      f.Log("exception escaped AdapterInitFinished");
      r = STATUS_UNSUCCESSFUL;
    }
    f.Log("AdapterInitFinished(" + Hex(initStatus) + ") -> " + Hex(r));
  }
  return STATUS_SUCCESS;
}

bool DriverHost::Started() {
  std::lock_guard lk(F().mu);
  return F().device != 0;
}

void DriverHost::Stop() {
  FollowTopology(false);
  auto& f = F();
  std::vector<std::pair<std::uintptr_t, bool>> monitors;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
  std::uintptr_t device;
  LUID luid;
  {
    std::lock_guard lk(f.mu);
    for (auto h : f.arrivalOrder) monitors.push_back({h, f.monitors[h].swapChain != 0});
    unassign = f.client.EvtIddCxMonitorUnassignSwapChain;
    device = f.device;
    luid = f.adapterLuid;
  }
  for (auto& [h, hasSwapChain] : monitors) {
    UINT target;
    {
      std::lock_guard lk(f.mu);
      auto& m = f.monitors[h];
      m.arrived = false;
      target = m.targetId;
      if (auto sc = f.swapChains.find(m.swapChain); sc != f.swapChains.end()) sc->second->unassigned = true;
    }
    display::RemoveMonitor(luid, target);
    if (hasSwapChain && unassign) {
      try {
        unassign(reinterpret_cast<IDDCX_MONITOR>(h));
      } catch (...) {
        f.Log("exception escaped the unassign callback");
      }
    }
  }
  if (device) f.Delete(device);
  bool hadAdapter;
  {
    std::lock_guard lk(f.mu);
    f.monitors.clear();
    f.arrivalOrder.clear();
    f.device = 0;
    f.adapter = 0;
    f.adapterInitPending = false;
    f.preferredRender.reset();
    f.links.clear();
    hadAdapter = f.adapterInTopology;
    f.adapterInTopology = false;
  }
  if (hadAdapter) display::RemoveAdapter(luid);
  f.Log("DeviceRemoved");
}

DriverHost::Reply DriverHost::Control(DWORD code, const void* in, std::size_t inLength, std::size_t outSize) {
  auto& f = F();
  Reply reply;
  std::uintptr_t req;
  std::shared_ptr<sim::idd::RequestState> state;
  PFN_IDD_CX_DEVICE_IO_CONTROL io;
  WDFDEVICE device;
  {
    std::lock_guard lk(f.mu);
    if (!f.device || !f.client.EvtIddCxDeviceIoControl) {
      reply.status = STATUS_NO_SUCH_DEVICE;
      return reply;
    }
    io = f.client.EvtIddCxDeviceIoControl;
    device = reinterpret_cast<WDFDEVICE>(f.device);
    req = f.NewObject(Kind::Request, nullptr, f.device);
    state = std::make_shared<sim::idd::RequestState>();
    state->code = code;
    if (inLength) state->in.assign(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + inLength);
    state->out.assign(outSize, 0);
    f.requests[req] = state;
  }
  try {
    io(device, reinterpret_cast<WDFREQUEST>(req), outSize, inLength, code);
  } catch (...) {
    f.Log("exception escaped the I/O callback");
    std::lock_guard lk(f.mu);
    if (!state->completed) {
      state->completed = true;
      state->status = static_cast<NTSTATUS>(0xC00000E5u);
    }
  }
  {
    std::unique_lock lk(f.mu);
    // The driver may complete on another thread; a request it never completes is cancelled.
    if (!f.changed.wait_for(lk, std::chrono::seconds(30), [&] { return state->completed; })) {
      state->completed = true;
      state->status = STATUS_CANCELLED;
    }
    reply.status = state->status;
    reply.information = NT_SUCCESS(state->status) ? std::min<std::uint64_t>(state->information, outSize) : 0;
    reply.output.assign(state->out.begin(), state->out.begin() + static_cast<std::ptrdiff_t>(reply.information));
  }
  f.Delete(req);
  char b[160];
  std::snprintf(b, sizeof b, "Request code=0x%06X pid=%u in=%zu out=%zu -> 0x%08X info=", code,
                static_cast<unsigned>(Devices::RequesterPid()), inLength, outSize, static_cast<unsigned>(reply.status));
  // The input bytes in hex, so a reader of the journal sees what was asked.
  std::string line = b + std::to_string(reply.information) + " input=";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < inLength; ++i) {
    const auto byte = static_cast<const std::uint8_t*>(in)[i];
    line += kHex[byte >> 4];
    line += kHex[byte & 15];
  }
  f.Log(std::move(line));
  return reply;
}

std::vector<std::u16string> DriverHost::SymbolicLinks() {
  std::lock_guard lk(F().mu);
  return F().links;
}

std::vector<UINT> DriverHost::Monitors() {
  auto& f = F();
  std::lock_guard lk(f.mu);
  std::vector<UINT> out;
  for (auto h : f.arrivalOrder) out.push_back(f.monitors[h].connector);
  return out;
}

LUID DriverHost::AdapterLuid() {
  std::lock_guard lk(F().mu);
  return F().adapterLuid;
}

UINT DriverHost::TargetIdOf(UINT connector) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = MonitorByConnector(f, connector);
  return h ? f.monitors[h].targetId : 0;
}

NTSTATUS DriverHost::AssignSwapChain(UINT connector) {
  auto& f = F();
  std::uintptr_t monitor, swapChain, adapter;
  HANDLE event;
  LUID render;
  IDD_CX_CLIENT_CONFIG client;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO signal{};
  {
    std::lock_guard lk(f.mu);
    monitor = MonitorByConnector(f, connector);
    if (!monitor) return STATUS_INVALID_PARAMETER;
    client = f.client;
    adapter = f.adapter;
    render = RenderAdapterFor(f.preferredRender);
  }
  // Windows commits the path's mode before it hands out a swap chain.
  try {
    if (client.EvtIddCxAdapterCommitModes2) {
      IDDCX_PATH2 path{sizeof(IDDCX_PATH2), reinterpret_cast<IDDCX_MONITOR>(monitor),
                       static_cast<IDDCX_PATH_FLAGS>(IDDCX_PATH_FLAGS_ACTIVE | IDDCX_PATH_FLAGS_CHANGED), signal, {}};
      IDARG_IN_COMMITMODES2 in{1, &path};
      client.EvtIddCxAdapterCommitModes2(reinterpret_cast<IDDCX_ADAPTER>(adapter), &in);
    } else if (client.EvtIddCxAdapterCommitModes) {
      IDDCX_PATH path{sizeof(IDDCX_PATH), reinterpret_cast<IDDCX_MONITOR>(monitor),
                      static_cast<IDDCX_PATH_FLAGS>(IDDCX_PATH_FLAGS_ACTIVE | IDDCX_PATH_FLAGS_CHANGED), signal};
      IDARG_IN_COMMITMODES in{1, &path};
      client.EvtIddCxAdapterCommitModes(reinterpret_cast<IDDCX_ADAPTER>(adapter), &in);
    }
  } catch (...) {
    f.Log("exception escaped AdapterCommitModes");
  }
  event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    std::lock_guard lk(f.mu);
    auto it = f.monitors.find(monitor);
    if (it == f.monitors.end() || !it->second.arrived) {
      CloseHandle(event);
      return STATUS_INVALID_PARAMETER;
    }
    swapChain = f.NewObject(Kind::SwapChain, nullptr, monitor);
    auto sc = std::make_shared<sim::idd::SwapChainState>();
    sc->handle = swapChain;
    sc->connector = connector;
    sc->event = event;
    sc->renderLuid = render;
    f.swapChains[swapChain] = sc;
    it->second.swapChain = swapChain;
    ++it->second.swapChainsAssigned;
    f.LogLocked("AssignSwapChain connector=" + std::to_string(connector));
  }
  IDARG_IN_SETSWAPCHAIN in{reinterpret_cast<IDDCX_SWAPCHAIN>(swapChain), event, render};
  NTSTATUS s;
  try {
    s = client.EvtIddCxMonitorAssignSwapChain(reinterpret_cast<IDDCX_MONITOR>(monitor), &in);
  } catch (...) {
    f.Log("exception escaped the assign callback");
    s = STATUS_UNSUCCESSFUL;
  }
  f.Log("AssignSwapChain -> " + Hex(s));
  if (!NT_SUCCESS(s)) {
    bool alive;
    {
      std::lock_guard lk(f.mu);
      alive = f.swapChains.count(swapChain) != 0;
    }
    if (alive) f.Delete(swapChain);
  }
  return s;
}

NTSTATUS DriverHost::UnassignSwapChain(UINT connector) {
  auto& f = F();
  std::uintptr_t monitor;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
  {
    std::lock_guard lk(f.mu);
    monitor = MonitorByConnector(f, connector);
    if (!monitor) return STATUS_INVALID_PARAMETER;
    auto& m = f.monitors[monitor];
    if (auto sc = f.swapChains.find(m.swapChain); sc != f.swapChains.end()) sc->second->unassigned = true;
    unassign = f.client.EvtIddCxMonitorUnassignSwapChain;
  }
  NTSTATUS s;
  try {
    s = unassign(reinterpret_cast<IDDCX_MONITOR>(monitor));
  } catch (...) {
    f.Log("exception escaped the unassign callback");
    s = STATUS_UNSUCCESSFUL;
  }
  f.Log("UnassignSwapChain connector=" + std::to_string(connector) + " -> " + Hex(s));
  return s;
}

void DriverHost::FollowTopology(bool follow) {
  std::lock_guard lk(g_followMutex);
  if (!follow) {
    if (g_follow.joinable()) {
      g_followStop = true;
      g_follow.join();
    }
    return;
  }
  if (g_follow.joinable()) return;
  g_followStop = false;
  g_follow = std::thread([] {
    std::mutex m;
    CondVar cv;
    std::map<UINT, bool> wasActive;  // per connector, as last seen
    while (!g_followStop) {
      LUID luid = AdapterLuid();
      std::map<UINT, bool> now;
      for (UINT c : Monitors()) {
        UINT target = TargetIdOf(c);
        bool active = target && display::IsActive(luid, target);
        now[c] = active;
        bool before = wasActive.count(c) ? wasActive[c] : false;
        // A path that became active gets a swap chain; one that stopped being active gives it back.
        if (active && !before && !SwapChainAlive(c)) AssignSwapChain(c);
        if (!active && before && SwapChainAlive(c)) UnassignSwapChain(c);
        // A swap chain the driver gave up on is offered again while the path stays active.
        if (active && before && !SwapChainAlive(c)) AssignSwapChain(c);
      }
      wasActive = std::move(now);
      std::unique_lock lk(m);
      cv.wait_for(lk, std::chrono::milliseconds(50), [] { return g_followStop.load(); });
    }
  });
}

UINT DriverHost::SwapChainsAssigned(UINT connector) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = MonitorByConnector(f, connector);
  return h ? f.monitors[h].swapChainsAssigned : 0;
}

bool DriverHost::SwapChainAlive(UINT connector) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = MonitorByConnector(f, connector);
  if (!h) return false;
  auto sc = f.swapChains.find(f.monitors[h].swapChain);
  return sc != f.swapChains.end() && !sc->second->unassigned;
}

bool DriverHost::Present(UINT connector, HostFrame frame) {
  auto& f = F();
  HANDLE event;
  {
    std::lock_guard lk(f.mu);
    auto h = MonitorByConnector(f, connector);
    if (!h) return false;
    auto sc = f.swapChains.find(f.monitors[h].swapChain);
    if (sc == f.swapChains.end() || sc->second->unassigned) return false;
    sc->second->frames.push_back(std::move(frame));
    event = sc->second->event;
    SetEvent(event);
  }
  return true;
}

void DriverHost::SetAcquireResult(UINT connector, HRESULT hr, bool sticky) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = MonitorByConnector(f, connector);
  if (!h) return;
  auto sc = f.swapChains.find(f.monitors[h].swapChain);
  if (sc == f.swapChains.end()) return;
  sc->second->acquireResult = hr;
  sc->second->acquireSticky = sticky;
  SetEvent(sc->second->event);
}

std::uint64_t DriverHost::FramesFinished(UINT connector) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = MonitorByConnector(f, connector);
  if (!h) return 0;
  auto sc = f.swapChains.find(f.monitors[h].swapChain);
  return sc == f.swapChains.end() ? 0 : sc->second->finished;
}

bool DriverHost::WaitFramesFinished(UINT connector, std::uint64_t count, std::chrono::milliseconds guard) {
  auto& f = F();
  std::unique_lock lk(f.mu);
  return f.changed.wait_for(lk, guard, [&] {
    auto h = MonitorByConnector(f, connector);
    if (!h) return false;
    auto sc = f.swapChains.find(f.monitors[h].swapChain);
    return sc != f.swapChains.end() && sc->second->finished >= count;
  });
}

bool DriverHost::WaitSwapChainDeleted(UINT connector, std::chrono::milliseconds guard) {
  auto& f = F();
  std::unique_lock lk(f.mu);
  return f.changed.wait_for(lk, guard, [&] {
    auto h = MonitorByConnector(f, connector);
    return !h || f.monitors[h].swapChain == 0;
  });
}

std::vector<HostStatistics> DriverHost::Statistics(UINT connector) {
  auto& f = F();
  std::lock_guard lk(f.mu);
  auto h = MonitorByConnector(f, connector);
  return h ? f.monitors[h].stats : std::vector<HostStatistics>{};
}

std::string DriverHost::ControlSocketPath() { return (sim::Root() / "driverhost" / "control.sock").string(); }

std::string DriverHost::SendRemote(const std::string& command) {
  std::string path = ControlSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  std::string line = command + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t k = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (k <= 0) break;
    off += static_cast<std::size_t>(k);
  }
  std::string reply;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
  close(fd);
  return reply;
}

std::vector<std::string> DriverHost::Journal() {
  std::lock_guard lk(F().journalMu);
  return F().journal;
}
void DriverHost::ClearJournal() {
  std::lock_guard lk(F().journalMu);
  F().journal.clear();
}

}  // namespace w32::ctl
