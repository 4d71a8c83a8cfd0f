// VirelithVirtualDisplay: a user-mode indirect-display driver (UMDF 2 + IddCx) that adds virtual
// monitors on request, answers its control device and copies each monitor's frames into the
// named shared texture the window engine reads.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "paneforge/contracts/virtual_display_driver.h"
#include "w32/clock.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/idd.h"
#include "w32/types.h"
#include "w32/wdf.h"

namespace vdd {

inline constexpr char kDriverVersion[] = "1.1.14";
inline constexpr std::uint32_t kMaxMonitors = paneforge::vdd::kMaxMonitors;

// --- log ---------------------------------------------------------------------------------------
void vddlog(const char* text);
void vddlog(const char16_t* text);
inline void vddlog(const std::string& text) { vddlog(text.c_str()); }

// --- process-wide driver state ---------------------------------------------------------------
struct MonitorTarget {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refreshRate = 0;
};

struct SelectedAdapter {
  bool selected = false;
  w32::LUID luid{};
  std::u16string description;
};

struct AdapterRecord {
  std::u16string description;
  w32::ComPtr<w32::IDXGIAdapter1> adapter;
  w32::DXGI_ADAPTER_DESC1 desc{};
};

struct Mode {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t refreshRate;
};

// Shared by the control requests, the framework callbacks and the processing threads.
struct DriverState {
  std::mutex mutex;  // guards the fields below
  std::uint32_t monitorCount = 1;
  std::array<MonitorTarget, kMaxMonitors> targets{};
  SelectedAdapter selectedAdapter;
  std::vector<Mode> modes;
};
DriverState& State();

// Shared-texture-changed flags, one per monitor index; only the first `enabled` count are in use.
struct TextureChangeFlags {
  std::array<std::atomic<bool>, kMaxMonitors> flags{};
  std::atomic<std::uint32_t> enabled{0};
  void Reset(std::uint32_t count);  // size to count, all set
  void SetAll();
  bool TestAndClear(int index);
};
TextureChangeFlags& ChangedFlags();

// Lines up the copies of every monitor of the last enable, waiting at most a few milliseconds.
class MonitorFrameBarrier {
 public:
  void SetExpectedCount(std::uint32_t count);
  bool ArriveAndWaitFor(std::uint32_t milliseconds);

 private:
  std::mutex mutex_;
  w32::CondVar cv_;
  std::uint32_t arrivals_ = 0;
  std::uint32_t expected_ = 1;
  bool phase_ = false;
};
MonitorFrameBarrier& FrameBarrier();

// --- modes, EDID, adapters ---------------------------------------------------------------------
void BuildModeTable();
std::vector<Mode> ModeTable();
std::uint32_t FindPreferredModeIndex(std::uint32_t monitorIndex);
extern const std::array<std::uint8_t, 256> kEdidTemplate;
void PatchEdidSerialAndChecksum(std::vector<std::uint8_t>& edid, std::uint32_t monitorIndex);
w32::GUID MonitorContainerId(std::uint32_t monitorIndex);

std::vector<AdapterRecord> EnumerateAdapters();
void SetSelectedAdapter(const AdapterRecord& adapter);
void SelectDefaultAdapter();
void LogSelectedAdapter();
void ApplyRenderAdapter(w32::IDDCX_ADAPTER adapter);

// --- swap chains -------------------------------------------------------------------------------
struct Direct3DDevice {
  explicit Direct3DDevice(w32::LUID adapterLuid) : AdapterLuid(adapterLuid) {}
  w32::HRESULT Init();

  w32::LUID AdapterLuid;
  w32::ComPtr<w32::IDXGIFactory5> DxgiFactory;
  w32::ComPtr<w32::IDXGIAdapter1> Adapter;
  w32::ComPtr<w32::ID3D11Device> Device;
  w32::ComPtr<w32::ID3D11DeviceContext> DeviceContext;
  w32::ComPtr<w32::ID3D11Device1> Device1;
  w32::ComPtr<w32::ID3D11DeviceContext1> DeviceContext1;
};

class SwapChainProcessor {
 public:
  SwapChainProcessor(w32::IDDCX_SWAPCHAIN hSwapChain, std::shared_ptr<Direct3DDevice> device,
                     w32::HANDLE newFrameEvent, int monitorIndex);
  ~SwapChainProcessor();
  SwapChainProcessor(const SwapChainProcessor&) = delete;
  SwapChainProcessor& operator=(const SwapChainProcessor&) = delete;

  bool HasTexture() const { return m_HasTexture.load(); }

 private:
  static w32::DWORD RunThread(void* argument);
  void Run();
  void RunCore();
  bool OpenSharedTexture();
  void ReleaseSharedTexture();
  void CheckTextureSize(const w32::D3D11_TEXTURE2D_DESC& frame);

  w32::IDDCX_SWAPCHAIN m_hSwapChain;
  std::shared_ptr<Direct3DDevice> m_Device;
  int m_MonitorIndex;
  w32::ComPtr<w32::ID3D11Texture2D> m_SharedTexture;
  std::atomic<bool> m_HasTexture{false};
  bool m_FullCopy = false;   // this processor's next copy is a whole frame
  bool m_CheckSize = false;  // the texture just opened is still to be compared with a frame
  w32::HANDLE m_hAvailableBufferEvent;
  w32::HANDLE m_hThread = nullptr;
  w32::HANDLE m_hTerminateEvent = nullptr;
};

void DumpInfoQueue(w32::ID3D11Device* device);

// --- device context ----------------------------------------------------------------------------
class IndirectDeviceContext {
 public:
  explicit IndirectDeviceContext(w32::WDFDEVICE device);
  virtual ~IndirectDeviceContext();

  void InitAdapter();
  w32::NTSTATUS CreateMonitor(std::uint32_t monitorIndex);
  void AssignSwapChain(w32::IDDCX_MONITOR monitor, w32::IDDCX_SWAPCHAIN swapChain, w32::LUID renderAdapter,
                       w32::HANDLE newFrameEvent, int monitorIndex);
  void UnassignSwapChain(w32::IDDCX_MONITOR monitor);
  void RemoveAllProcessors();
  void GetProcessorCounts(std::uint32_t* swapChains, std::uint32_t* textures);

  w32::WDFDEVICE m_WdfDevice;
  w32::IDDCX_ADAPTER m_Adapter = nullptr;
  std::vector<w32::IDDCX_MONITOR> m_Monitors;
  std::vector<std::vector<std::uint8_t>> m_Edids;
  std::map<w32::IDDCX_MONITOR, std::unique_ptr<SwapChainProcessor>> m_ProcessingThreads;
  w32::WDFWAITLOCK m_ProcessingThreadsLock = nullptr;
};

struct IndirectDeviceContextWrapper {
  IndirectDeviceContext* pContext;
  std::int32_t monitorIndex;
};
WDF_DECLARE_CONTEXT_TYPE(IndirectDeviceContextWrapper)

// --- entry points and callbacks ------------------------------------------------------------------
w32::NTSTATUS DeviceAdd(w32::WDFDRIVER driver, w32::PWDFDEVICE_INIT init);
w32::NTSTATUS DeviceAddCallback(w32::WDFDRIVER driver, w32::PWDFDEVICE_INIT init);  // DeviceAdd, exceptions caught
w32::NTSTATUS D0Entry(w32::WDFDEVICE device, w32::WDF_POWER_DEVICE_STATE previousState);
w32::NTSTATUS AdapterInitFinished(w32::IDDCX_ADAPTER adapter, const w32::IDARG_IN_ADAPTER_INIT_FINISHED* in);
w32::NTSTATUS AdapterCommitModes(w32::IDDCX_ADAPTER adapter, const w32::IDARG_IN_COMMITMODES* in);
w32::NTSTATUS AdapterCommitModes2(w32::IDDCX_ADAPTER adapter, const w32::IDARG_IN_COMMITMODES2* in);
w32::NTSTATUS ParseMonitorDescription(const w32::IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                      w32::IDARG_OUT_PARSEMONITORDESCRIPTION* out);
w32::NTSTATUS ParseMonitorDescription2(const w32::IDARG_IN_PARSEMONITORDESCRIPTION2* in,
                                       w32::IDARG_OUT_PARSEMONITORDESCRIPTION* out);
w32::NTSTATUS MonitorGetDefaultModes(w32::IDDCX_MONITOR monitor, const w32::IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                     w32::IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out);
w32::NTSTATUS MonitorQueryModes(w32::IDDCX_MONITOR monitor, const w32::IDARG_IN_QUERYTARGETMODES* in,
                                w32::IDARG_OUT_QUERYTARGETMODES* out);
w32::NTSTATUS MonitorQueryTargetModes(w32::IDDCX_MONITOR monitor, const w32::IDARG_IN_QUERYTARGETMODES2* in,
                                      w32::IDARG_OUT_QUERYTARGETMODES* out);
w32::NTSTATUS AdapterQueryTargetInfo(w32::IDDCX_ADAPTER adapter, w32::IDARG_IN_QUERYTARGET_INFO* in,
                                     w32::IDARG_OUT_QUERYTARGET_INFO* out);
w32::NTSTATUS MonitorSetDefaultHdrMetadata(w32::IDDCX_MONITOR monitor,
                                           const w32::IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA* in);
w32::NTSTATUS MonitorSetGammaRamp(w32::IDDCX_MONITOR monitor, const w32::IDARG_IN_SET_GAMMARAMP* in);
w32::NTSTATUS IddSampleMonitorAssignSwapChain(w32::IDDCX_MONITOR monitor, const w32::IDARG_IN_SETSWAPCHAIN* in);
w32::NTSTATUS IddSampleMonitorUnassignSwapChain(w32::IDDCX_MONITOR monitor);
void IoDeviceControl(w32::WDFDEVICE device, w32::WDFREQUEST request, std::size_t outputBufferLength,
                     std::size_t inputBufferLength, w32::ULONG ioControlCode);

std::string Hex8(std::uint32_t v);  // "0x%08X"

}  // namespace vdd

extern "C" __attribute__((visibility("default"))) w32::NTSTATUS DriverEntry(w32::PDRIVER_OBJECT driverObject,
                                                                            w32::PUNICODE_STRING registryPath);
