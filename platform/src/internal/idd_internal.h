// The framework side of WDF / IddCx / AVRT in this process: objects, the driver's callbacks,
// monitors, swap chains and the host journal. The control side (ctl/driverhost.cpp) drives it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "w32/clock.h"
#include "w32/sim/driverhost_records.h"
#include "w32/d3d11.h"
#include "w32/idd.h"
#include "w32/wdf.h"

namespace w32::sim::idd {

struct ctl_mode {
  UINT32 width = 0, height = 0, hz = 0;
  friend bool operator==(const ctl_mode&, const ctl_mode&) = default;
};

enum class Kind { Driver, Device, DeviceInit, WaitLock, Request, Adapter, Monitor, SwapChain };

struct Object {
  Kind kind;
  std::uintptr_t handle = 0;
  std::map<std::string, std::unique_ptr<std::uint8_t[]>> contexts;  // by context type name
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  std::uintptr_t parent = 0;
};

struct WaitLockState {
  std::mutex m;
  bool held = false;
  CondVar cv;
};

struct RequestState {
  DWORD code = 0;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  std::uint64_t information = 0;
  bool completed = false;
  NTSTATUS status = 0;
};

struct SwapChainState {
  std::uintptr_t handle = 0;
  UINT connector = 0;
  HANDLE event = nullptr;
  LUID renderLuid{};
  ComPtr<IDXGIDevice> device;
  ComPtr<ID3D11Device> d3dDevice;
  std::deque<sim::HostFrame> frames;
  ComPtr<ID3D11Texture2D> current;  // the acquired surface, released at the next acquire
  std::vector<RECT> currentDirty;
  bool acquired = false;
  UINT frameNumber = 0;
  std::uint64_t finished = 0;
  bool unassigned = false;
  std::optional<HRESULT> acquireResult;
  bool acquireSticky = false;
};

struct MonitorState {
  std::uintptr_t handle = 0;
  UINT connector = 0;
  std::vector<BYTE> edid;
  IDDCX_MONITOR_INFO info{};
  GUID containerId{};
  bool arrived = false;
  UINT targetId = 0;
  std::uintptr_t swapChain = 0;  // current one, 0 when none
  UINT swapChainsAssigned = 0;
  std::vector<sim::HostStatistics> stats;
  std::uint64_t lastFinished = 0;
};

struct FailureSpec {
  std::string call;
  std::int32_t code = 0;
  int skip = 0;
  int count = 1;
  bool throws = false;
};

struct Arrival {
  UINT connector = 0;
  UINT targetId = 0;
  LUID adapter{};
  std::vector<BYTE> edid;
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY tech{};
  std::vector<ctl_mode> modes;  // preferred first
};

class Framework {
 public:
  // Set by the control side: announce arrivals and departures in the display topology.
  std::function<void(const Arrival&)> onArrival;
  std::function<void(const LUID& adapter, UINT targetId)> onDeparture;
  static Framework& Get();

  // framework configuration
  UINT frameworkMinor = 10;
  std::set<std::string> unavailable;
  LUID adapterLuid{0x0000A100, 0};

  std::mutex mu;
  std::condition_variable changed;  // real-time waits of the control side
  std::map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t nextHandle = 0x1000;

  // driver
  WDF_DRIVER_CONFIG driverConfig{};
  std::uintptr_t driver = 0;
  bool driverEntered = false;
  // device
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  IDD_CX_CLIENT_CONFIG client{};
  bool clientConfigured = false;
  std::uintptr_t device = 0;
  bool iddInitialized = false;
  std::vector<std::u16string> links;
  // adapter
  std::uintptr_t adapter = 0;
  bool adapterInitPending = false;
  IDDCX_ADAPTER_CAPS caps{};
  std::optional<LUID> preferredRender;
  bool adapterInTopology = false;
  // monitors by handle, and swap chains
  std::map<std::uintptr_t, MonitorState> monitors;
  std::vector<std::uintptr_t> arrivalOrder;
  std::map<std::uintptr_t, std::shared_ptr<SwapChainState>> swapChains;
  std::map<std::uintptr_t, std::shared_ptr<RequestState>> requests;
  std::map<std::uintptr_t, std::shared_ptr<WaitLockState>> locks;

  std::vector<FailureSpec> failures;
  std::vector<std::string> journal;

  // avrt
  std::map<std::uintptr_t, std::thread::id> avrtHandles;

  std::uintptr_t NewObject(Kind kind, const WDF_OBJECT_ATTRIBUTES* attrs, std::uintptr_t parent);  // mu held
  std::shared_ptr<Object> Find(std::uintptr_t h, std::optional<Kind> kind = std::nullopt);        // mu held
  // Runs cleanup callbacks outside the lock; removes children first.
  void Delete(std::uintptr_t h);
  std::optional<FailureSpec> TakeFailure(const std::string& call);  // mu held or not (own lock)
  void Log(std::string line);                                      // takes mu
  void LogLocked(std::string line);                                // mu held

  std::mutex failMu;
  std::mutex journalMu;
};

// Throws or returns the armed failure code for `call`.
std::optional<std::int32_t> Injected(const std::string& call);

}  // namespace w32::sim::idd
