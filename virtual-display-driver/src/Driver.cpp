// Driver and device objects, the IddCx adapter, the default render GPU, monitor creation with its
// EDID, the built-in mode table and the mode reports.
#include "Driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "w32/errors.h"
#include "w32/strings.h"

using namespace w32;

namespace vdd {

DriverState& State() {
  static DriverState* s = new DriverState();  // outlives every processing thread
  return *s;
}

std::string Hex8(std::uint32_t v) { return fmt::format("0x{:08X}", v); }

// --- EDID ----------------------------------------------------------------------------------------

const std::array<std::uint8_t, 256> kEdidTemplate = [] {
  std::array<std::uint8_t, 256> e{};
  const std::uint8_t base[] = {
      0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
      0x31, 0xD8,                                      // "LNX"
      0x00, 0x00,                                      // product code
      0x00, 0x00, 0x00, 0x00,                          // serial (byte 12 = monitor index)
      0x18, 0x1F,                                      // week 24, 2021
      0x01, 0x04,                                      // EDID 1.4
      0xB5, 0x77, 0x22, 0x78, 0x3A,                    // input, size, gamma, features
      0xC7, 0x25, 0xB1, 0x4B, 0x46, 0xA8, 0x26, 0x0E, 0x50, 0x54,  // chromaticity
      0x2F, 0xCF, 0x00,                                            // established timings
      0x71, 0x4F, 0x81, 0x00, 0x81, 0xC0, 0x81, 0x80, 0xA9, 0xC0, 0xB3, 0x00, 0x95, 0x00, 0xD1, 0xC0,
      // detailed timing 3840x1080
      0x74, 0xD6, 0x00, 0xA0, 0xF0, 0x38, 0x40, 0x40, 0x30, 0x20, 0x3A, 0x00, 0xC0, 0x0E, 0x31, 0x00, 0x00, 0x1A,
      // product name "IDD HDR"
      0x00, 0x00, 0x00, 0xFC, 0x00, 'I', 'D', 'D', ' ', 'H', 'D', 'R', 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20,
      // two dummy descriptors
      0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x01,  // one extension
      0x85,  // checksum
  };
  static_assert(sizeof(base) == 128);
  std::copy(std::begin(base), std::end(base), e.begin());
  const std::uint8_t ext[] = {0x02, 0x03, 0x15, 0x00, 0xE3, 0x05, 0xC0, 0x00, 0xE6, 0x06, 0x05,
                              0x01, 0x8B, 0x73, 0x02, 0xE5, 0x01, 0x8B, 0x84, 0x90, 0x01};
  std::copy(std::begin(ext), std::end(ext), e.begin() + 128);
  e[255] = 0xC6;
  return e;
}();

void PatchEdidSerialAndChecksum(std::vector<std::uint8_t>& edid, std::uint32_t monitorIndex) {
  if (edid.size() < 128) return;
  edid[12] = static_cast<std::uint8_t>(monitorIndex & 0xFF);
  std::uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum += edid[i];
  edid[127] = static_cast<std::uint8_t>((256 - (sum % 256)) % 256);
}

GUID MonitorContainerId(std::uint32_t monitorIndex) {
  GUID g = GuidFromString("{641537F0-E3A2-4B78-8BCE-54C15FE12F5C}");
  g.Data4[7] = static_cast<BYTE>(monitorIndex & 0xFF);
  return g;
}

// --- modes ---------------------------------------------------------------------------------------

void BuildModeTable() {
  static const Mode kModes[] = {
      {1920, 1080, 60}, {1024, 768, 72},  {1280, 960, 72},  {1440, 900, 72},  {1920, 1080, 72}, {1920, 1440, 72},
      {2400, 1080, 72}, {2560, 1080, 72}, {2560, 1440, 72}, {2560, 1600, 72}, {2732, 2048, 72}, {2880, 1200, 72},
      {2880, 900, 72},  {2880, 1620, 72}, {2880, 1800, 72}, {3200, 1800, 72}, {3200, 2400, 72}, {3440, 1440, 72},
      {3840, 1080, 72}, {3840, 1200, 72}, {3840, 1600, 72}, {3840, 2160, 72}, {3840, 2400, 72}, {4096, 2304, 72},
      {4096, 2560, 72}, {4320, 1200, 72}, {4320, 1800, 72}, {5120, 1440, 72}, {5120, 1600, 72}, {5120, 2160, 72},
      {5120, 2880, 72}, {5760, 1600, 72}, {5760, 1800, 72}, {5760, 2400, 72}, {6016, 3384, 72}, {6400, 1800, 72},
      {6480, 1800, 72}, {6880, 2880, 72}, {7680, 2160, 72}, {7680, 2400, 72}, {7680, 3200, 72}, {7680, 4320, 72},
      {8640, 2400, 72}, {8640, 3600, 72}, {8640, 3600, 30}, {8640, 3600, 60}, {8640, 3600, 90}, {8640, 3600, 120},
      {2560, 1440, 60}, {1920, 1080, 30}, {1920, 1080, 60}, {1920, 1080, 90}, {1920, 1080, 120}, {1920, 1080, 144},
  };
  auto& s = State();
  std::lock_guard lk(s.mutex);
  // Rebuilt, not appended: a second device add keeps exactly this table.
  s.modes.assign(std::begin(kModes), std::end(kModes));
}

std::vector<Mode> ModeTable() {
  auto& s = State();
  std::lock_guard lk(s.mutex);
  return s.modes;
}

std::uint32_t FindPreferredModeIndex(std::uint32_t monitorIndex) {
  if (monitorIndex >= kMaxMonitors) return 0;
  MonitorTarget t;
  {
    std::lock_guard lk(State().mutex);
    t = State().targets[monitorIndex];
  }
  if (t.width != 0 && t.height != 0) {
    auto modes = ModeTable();
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (modes[i].width == t.width && modes[i].height == t.height &&
          (t.refreshRate == 0 || modes[i].refreshRate == t.refreshRate)) {
        vddlog(fmt::format("Monitor {}: preferred mode {}x{} @ {}Hz at index {}", monitorIndex, t.width, t.height,
                           t.refreshRate, i));
        return static_cast<std::uint32_t>(i);
      }
    }
  }
  if (t.width == 0 || t.height == 0) return 0;
  vddlog(fmt::format("Monitor {}: target resolution {}x{} @ {}Hz not in mode list, using default mode 0", monitorIndex,
                     t.width, t.height, t.refreshRate));
  return 0;
}

namespace {

DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorSignal(const Mode& m) {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO s{};
  std::uint32_t h4 = m.height + 4;
  std::uint32_t clock = m.refreshRate * h4 * h4 + 1000;
  s.pixelRate = clock;
  s.hSyncFreq = {clock, h4};
  s.vSyncFreq = {clock, h4 * h4};
  s.activeSize = {m.width, m.height};
  s.totalSize = {m.width + 4, h4};
  s.AdditionalSignalInfo.videoStandard = 255;
  s.AdditionalSignalInfo.vSyncFreqDivider = 0;
  s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return s;
}

DISPLAYCONFIG_TARGET_MODE TargetSignal(const Mode& m) {
  DISPLAYCONFIG_TARGET_MODE t{};
  auto& s = t.targetVideoSignalInfo;
  s.pixelRate = static_cast<UINT64>(m.refreshRate) * m.width * m.height;
  s.hSyncFreq = {m.refreshRate * m.height, 1};
  s.vSyncFreq = {m.refreshRate, 1};
  s.activeSize = {m.width, m.height};
  s.totalSize = {m.width, m.height};
  s.AdditionalSignalInfo.videoStandard = 255;
  s.AdditionalSignalInfo.vSyncFreqDivider = 1;
  s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return t;
}

// One process-wide list, rebuilt by every parse; the lock keeps two parses apart.
std::mutex g_scratchMutex;
std::vector<DISPLAYCONFIG_VIDEO_SIGNAL_INFO>& g_scratch = *new std::vector<DISPLAYCONFIG_VIDEO_SIGNAL_INFO>;

std::uint32_t MonitorIndexOf(const IDDCX_MONITOR_DESCRIPTION& d) {
  return d.pData && d.DataSize > 12 ? static_cast<const std::uint8_t*>(d.pData)[12] : 0;
}

constexpr IDDCX_BITS_PER_COMPONENT kRgbBits = IDDCX_BITS_PER_COMPONENT_8 | IDDCX_BITS_PER_COMPONENT_10;

}  // namespace

NTSTATUS ParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* in, IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  std::uint32_t index = MonitorIndexOf(in->MonitorDescription);
  auto modes = ModeTable();
  vddlog(fmt::format("ParseMonitorDescription(V1): monitorIndex={}, inputCount={}, modeCount={}", index,
                     in->MonitorModeBufferInputCount, modes.size()));
  std::lock_guard lk(g_scratchMutex);
  g_scratch.clear();
  for (auto& m : modes) g_scratch.push_back(MonitorSignal(m));
  out->MonitorModeBufferOutputCount = static_cast<UINT>(modes.size());
  if (in->MonitorModeBufferInputCount < modes.size()) {
    NTSTATUS s = in->MonitorModeBufferInputCount > 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    vddlog(fmt::format("ParseMonitorDescription(V1): returning 0x{:08X} (buffer query)", static_cast<std::uint32_t>(s)));
    return s;
  }
  for (std::size_t i = 0; i < g_scratch.size(); ++i) {
    IDDCX_MONITOR_MODE& m = in->pMonitorModes[i];
    m.Size = sizeof(IDDCX_MONITOR_MODE);
    m.Origin = IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR;
    m.MonitorVideoSignalInfo = g_scratch[i];
  }
  out->PreferredMonitorModeIdx = FindPreferredModeIndex(index);
  vddlog(fmt::format("ParseMonitorDescription(V1): returning SUCCESS, {} modes populated", modes.size()));
  return STATUS_SUCCESS;
}

NTSTATUS ParseMonitorDescription2(const IDARG_IN_PARSEMONITORDESCRIPTION2* in, IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  std::uint32_t index = MonitorIndexOf(in->MonitorDescription);
  auto modes = ModeTable();
  vddlog(fmt::format("ParseMonitorDescription(V2): monitorIndex={}, inputCount={}, modeCount={}", index,
                     in->MonitorModeBufferInputCount, modes.size()));
  std::lock_guard lk(g_scratchMutex);
  g_scratch.clear();
  for (auto& m : modes) g_scratch.push_back(MonitorSignal(m));
  out->MonitorModeBufferOutputCount = static_cast<UINT>(modes.size());
  if (in->MonitorModeBufferInputCount < modes.size())
    return in->MonitorModeBufferInputCount > 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
  for (std::size_t i = 0; i < g_scratch.size(); ++i) {
    IDDCX_MONITOR_MODE2& m = in->pMonitorModes[i];
    m.Size = sizeof(IDDCX_MONITOR_MODE2);
    m.Origin = IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR;
    m.MonitorVideoSignalInfo = g_scratch[i];
    m.BitsPerComponent.Rgb = kRgbBits;
  }
  out->PreferredMonitorModeIdx = FindPreferredModeIndex(index);
  return STATUS_SUCCESS;
}

NTSTATUS MonitorQueryModes(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES* in, IDARG_OUT_QUERYTARGETMODES* out) {
  auto modes = ModeTable();
  vddlog(fmt::format("MonitorQueryModes(V1): inputCount={}, modeCount={}", in->TargetModeBufferInputCount, modes.size()));
  out->TargetModeBufferOutputCount = static_cast<UINT>(modes.size());
  if (in->TargetModeBufferInputCount >= modes.size()) {
    for (std::size_t i = 0; i < modes.size(); ++i) {
      IDDCX_TARGET_MODE& t = in->pTargetModes[i];
      t.Size = sizeof(IDDCX_TARGET_MODE);
      t.TargetVideoSignalInfo = TargetSignal(modes[i]);
      t.RequiredBandwidth = 0;
    }
  }
  vddlog("MonitorQueryModes(V1): returning SUCCESS");
  return STATUS_SUCCESS;
}

NTSTATUS MonitorQueryTargetModes(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES2* in, IDARG_OUT_QUERYTARGETMODES* out) {
  auto modes = ModeTable();
  vddlog(fmt::format("MonitorQueryTargetModes(V2): inputCount={}, modeCount={}", in->TargetModeBufferInputCount,
                     modes.size()));
  out->TargetModeBufferOutputCount = static_cast<UINT>(modes.size());
  if (in->TargetModeBufferInputCount >= modes.size()) {
    for (std::size_t i = 0; i < modes.size(); ++i) {
      IDDCX_TARGET_MODE2& t = in->pTargetModes[i];
      t.Size = sizeof(IDDCX_TARGET_MODE2);
      t.TargetVideoSignalInfo = TargetSignal(modes[i]);
      t.RequiredBandwidth = 0;
      t.BitsPerComponent.Rgb = kRgbBits;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS MonitorGetDefaultModes(IDDCX_MONITOR, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES*,
                                IDARG_OUT_GETDEFAULTDESCRIPTIONMODES*) {
  vddlog("MonitorGetDefaultModes: UNEXPECTED CALL (should not happen with EDID-based monitors)");
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS AdapterQueryTargetInfo(IDDCX_ADAPTER, IDARG_IN_QUERYTARGET_INFO*, IDARG_OUT_QUERYTARGET_INFO* out) {
  out->TargetCaps = static_cast<IDDCX_TARGET_CAPS>(2);
  out->DitheringSupport.Rgb = static_cast<IDDCX_BITS_PER_COMPONENT>(4);
  return STATUS_SUCCESS;
}

NTSTATUS MonitorSetDefaultHdrMetadata(IDDCX_MONITOR, const IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA*) {
  return STATUS_SUCCESS;
}
NTSTATUS MonitorSetGammaRamp(IDDCX_MONITOR, const IDARG_IN_SET_GAMMARAMP*) { return STATUS_SUCCESS; }

NTSTATUS AdapterCommitModes(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES* in) {
  vddlog(fmt::format("AdapterCommitModes: PathCount={}", in->PathCount));
  for (UINT i = 0; i < in->PathCount; ++i)
    vddlog(fmt::format("  Path[{}]: flags=0x{:x}", i, static_cast<UINT>(in->pPaths[i].Flags)));
  return STATUS_SUCCESS;
}

NTSTATUS AdapterCommitModes2(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES2* in) {
  vddlog(fmt::format("AdapterCommitModes(V2): PathCount={}", in->PathCount));
  for (UINT i = 0; i < in->PathCount; ++i)
    vddlog(fmt::format("  Path[{}]: flags=0x{:x}", i, static_cast<UINT>(in->pPaths[i].Flags)));
  return STATUS_SUCCESS;
}

// --- adapters ------------------------------------------------------------------------------------

std::vector<AdapterRecord> EnumerateAdapters() {
  std::vector<AdapterRecord> out;
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(factory.GetAddressOf())))) return out;
  ComPtr<IDXGIAdapter1> adapter;
  for (UINT i = 0; SUCCEEDED(factory->EnumAdapters1(i, adapter.ReleaseAndGetAddressOf())); ++i) {
    AdapterRecord r;
    if (FAILED(adapter->GetDesc1(&r.desc))) continue;
    r.description = r.desc.Description;
    r.adapter = adapter;
    out.push_back(std::move(r));
  }
  return out;
}

void SetSelectedAdapter(const AdapterRecord& a) {
  std::lock_guard lk(State().mutex);
  auto& sel = State().selectedAdapter;
  sel.luid = a.desc.AdapterLuid;
  sel.description = a.description;
  sel.selected = true;
}

void SelectDefaultAdapter() {
  // The last Intel adapter whose name says "Arc" wins.
  for (const auto& a : EnumerateAdapters())
    if (a.desc.VendorId == 0x8086 && a.description.find(u"Arc") != std::u16string::npos) SetSelectedAdapter(a);
}

void LogSelectedAdapter() {
  SelectedAdapter sel;
  {
    std::lock_guard lk(State().mutex);
    sel = State().selectedAdapter;
  }
  if (!sel.selected) {
    vddlog("No GPU found or set.");
    return;
  }
  try {
    vddlog(fmt::format("Assigned GPU: {}, LUID: {}-{}", ToUtf8(sel.description), sel.luid.LowPart, sel.luid.HighPart));
  } catch (const std::exception& e) {
    vddlog(e.what());
  }
}

void ApplyRenderAdapter(IDDCX_ADAPTER adapter) {
  SelectedAdapter sel;
  {
    std::lock_guard lk(State().mutex);
    sel = State().selectedAdapter;
  }
  if (!sel.selected || !IDD_IS_FUNCTION_AVAILABLE(IddCxAdapterSetRenderAdapter)) return;
  vddlog(fmt::format("applying adapter {}", ToUtf8(sel.description)));
  IDARG_IN_ADAPTERSETRENDERADAPTER in{};
  in.PreferredRenderAdapter = sel.luid;
  IddCxAdapterSetRenderAdapter(adapter, &in);
}

// --- device context ------------------------------------------------------------------------------

IndirectDeviceContext::IndirectDeviceContext(WDFDEVICE device) : m_WdfDevice(device) {
  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
  attrs.ParentObject = device;
  if (!NT_SUCCESS(WdfWaitLockCreate(&attrs, &m_ProcessingThreadsLock))) {
    vddlog("FATAL: Failed to create m_ProcessingThreadsLock for IndirectDeviceContext.");
    m_ProcessingThreadsLock = nullptr;
  }
}

IndirectDeviceContext::~IndirectDeviceContext() {
  RemoveAllProcessors();
  m_Edids.clear();
  m_Monitors.clear();
}

void IndirectDeviceContext::InitAdapter() {
  IDDCX_ADAPTER_CAPS caps{};
  caps.Size = sizeof(caps);
  caps.Flags = IDD_IS_FUNCTION_AVAILABLE(IddCxSwapChainReleaseAndAcquireBuffer2) ? IDDCX_ADAPTER_FLAGS_CAN_PROCESS_FP16
                                                                                 : IDDCX_ADAPTER_FLAGS_NONE;
  caps.MaxDisplayPipelineRate = 0;
  caps.MaxMonitorsSupported = kMaxMonitors;
  IDDCX_ENDPOINT_VERSION version{sizeof(IDDCX_ENDPOINT_VERSION), 1, 1, 14, 0};
  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  caps.EndPointDiagnostics.TransmissionType = IDDCX_TRANSMISSION_TYPE_WIRELESS_MIRACAST;
  caps.EndPointDiagnostics.pEndPointFriendlyName = u"IddSample Device";
  caps.EndPointDiagnostics.pEndPointModelName = u"IddSample Model";
  caps.EndPointDiagnostics.pEndPointManufacturerName = u"Quorvane";
  caps.EndPointDiagnostics.pHardwareVersion = &version;
  caps.EndPointDiagnostics.pFirmwareVersion = &version;
  caps.EndPointDiagnostics.GammaSupport = IDDCX_FEATURE_IMPLEMENTATION_NONE;
  caps.StaticDesktopReencodeFrameCount = 0;

  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, IndirectDeviceContextWrapper);
  attrs.ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attrs.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;

  IDARG_IN_ADAPTER_INIT in{};
  in.WdfDevice = m_WdfDevice;
  in.pCaps = &caps;
  in.ObjectAttributes = &attrs;
  IDARG_OUT_ADAPTER_INIT out{};
  vddlog("InitAdapter: calling IddCxAdapterInitAsync");
  NTSTATUS status = IddCxAdapterInitAsync(&in, &out);
  vddlog(fmt::format("InitAdapter: IddCxAdapterInitAsync returned 0x{:08X}", static_cast<std::uint32_t>(status)));
  if (!NT_SUCCESS(status)) return;
  m_Adapter = out.AdapterObject;
  if (auto* w = WdfObjectGet_IndirectDeviceContextWrapper(out.AdapterObject)) {
    w->pContext = this;
    w->monitorIndex = -1;
  }
}

NTSTATUS IndirectDeviceContext::CreateMonitor(std::uint32_t index) {
  if (m_Edids.size() < index + 1) m_Edids.resize(index + 1);
  m_Edids[index].assign(kEdidTemplate.begin(), kEdidTemplate.end());
  PatchEdidSerialAndChecksum(m_Edids[index], index);

  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, IndirectDeviceContextWrapper);

  IDDCX_MONITOR_INFO info{};
  info.Size = sizeof(info);
  info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  info.ConnectorIndex = index;
  info.MonitorDescription.Size = sizeof(info.MonitorDescription);
  info.MonitorDescription.Type = IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
  info.MonitorDescription.DataSize = static_cast<UINT>(m_Edids[index].size());
  info.MonitorDescription.pData = m_Edids[index].data();
  info.MonitorContainerId = MonitorContainerId(index);

  IDARG_IN_MONITORCREATE in{&attrs, &info};
  IDARG_OUT_MONITORCREATE out{};
  NTSTATUS status = IddCxMonitorCreate(m_Adapter, &in, &out);
  if (!NT_SUCCESS(status)) return status;

  vddlog(fmt::format("success create {}", index));
  if (index < m_Monitors.size()) m_Monitors[index] = out.MonitorObject;
  if (auto* w = WdfObjectGet_IndirectDeviceContextWrapper(out.MonitorObject)) {
    w->pContext = this;
    w->monitorIndex = static_cast<std::int32_t>(index);
  }
  IDARG_OUT_MONITORARRIVAL arrival{};
  status = IddCxMonitorArrival(out.MonitorObject, &arrival);
  if (!NT_SUCCESS(status)) {
    vddlog(fmt::format("IddCxMonitorArrival FAILED for monitor {}, NTSTATUS: 0x{:08X}", index,
                       static_cast<std::uint32_t>(status)));
  } else {
    vddlog(fmt::format("IddCxMonitorArrival succeeded for monitor {}, OsAdapterLuid: {:x}:{:x}", index,
                       static_cast<std::uint32_t>(arrival.OsAdapterLuid.HighPart), arrival.OsAdapterLuid.LowPart));
  }
  return status;
}

// --- entry points ----------------------------------------------------------------------------------

namespace {

// No exception leaves a framework callback: it is logged and the callback fails.
template <auto Fn>
struct Guarded;
template <class... A, NTSTATUS (*Fn)(A...)>
struct Guarded<Fn> {
  static NTSTATUS Call(A... a) noexcept {
    try {
      return Fn(a...);
    } catch (const std::exception& e) {
      try {
        vddlog(std::string("Exception in driver callback: ") + e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        vddlog("Exception in driver callback");
      } catch (...) {
      }
    }
    return STATUS_UNSUCCESSFUL;
  }
};

void DeviceCleanup(WDFOBJECT object) {
  if (auto* w = WdfObjectGet_IndirectDeviceContextWrapper(object)) {
    delete w->pContext;
    w->pContext = nullptr;
    w->monitorIndex = -1;
  }
}
}  // namespace

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Entry = Guarded<&D0Entry>::Call;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxDeviceIoControl = IoDeviceControl;
  BuildModeTable();
  SelectDefaultAdapter();
  LogSelectedAdapter();
  config.EvtIddCxAdapterInitFinished = Guarded<&AdapterInitFinished>::Call;
  config.EvtIddCxMonitorGetDefaultDescriptionModes = Guarded<&MonitorGetDefaultModes>::Call;
  config.EvtIddCxMonitorAssignSwapChain = Guarded<&IddSampleMonitorAssignSwapChain>::Call;
  config.EvtIddCxMonitorUnassignSwapChain = Guarded<&IddSampleMonitorUnassignSwapChain>::Call;
  if (IDD_IS_FIELD_AVAILABLE(IDD_CX_CLIENT_CONFIG, EvtIddCxAdapterQueryTargetInfo)) {
    config.EvtIddCxAdapterQueryTargetInfo = Guarded<&AdapterQueryTargetInfo>::Call;
    config.EvtIddCxMonitorSetDefaultHdrMetaData = Guarded<&MonitorSetDefaultHdrMetadata>::Call;
    config.EvtIddCxParseMonitorDescription2 = Guarded<&ParseMonitorDescription2>::Call;
    config.EvtIddCxMonitorQueryTargetModes2 = Guarded<&MonitorQueryTargetModes>::Call;
    config.EvtIddCxAdapterCommitModes2 = Guarded<&AdapterCommitModes2>::Call;
    config.EvtIddCxMonitorSetGammaRamp = Guarded<&MonitorSetGammaRamp>::Call;
  } else {
    config.EvtIddCxParseMonitorDescription = Guarded<&ParseMonitorDescription>::Call;
    config.EvtIddCxMonitorQueryTargetModes = Guarded<&MonitorQueryModes>::Call;
    config.EvtIddCxAdapterCommitModes = Guarded<&AdapterCommitModes>::Call;
  }

  NTSTATUS status = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(status)) return status;

  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, IndirectDeviceContextWrapper);
  attrs.EvtCleanupCallback = DeviceCleanup;
  attrs.ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attrs.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&init, &attrs, &device);
  if (!NT_SUCCESS(status)) return status;

  status = IddCxDeviceInitialize(device);
  if (!NT_SUCCESS(status)) return status;

  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\Global\\VirelithVirtualDisplay");
  status = WdfDeviceCreateSymbolicLink(device, &link);
  if (!NT_SUCCESS(status)) return status;

  auto* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(device);
  wrapper->pContext = new IndirectDeviceContext(device);
  wrapper->monitorIndex = 0;
  return STATUS_SUCCESS;
}

NTSTATUS DeviceAddCallback(WDFDRIVER driver, PWDFDEVICE_INIT init) { return Guarded<&DeviceAdd>::Call(driver, init); }

NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
  vddlog(fmt::format("D0Entry: PreviousState={}", static_cast<int>(previous)));
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(device);
  if (w && w->pContext) w->pContext->InitAdapter();
  return STATUS_SUCCESS;
}

NTSTATUS AdapterInitFinished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
  vddlog(fmt::format("AdapterInitFinished: AdapterInitStatus=0x{:08X}", static_cast<std::uint32_t>(in->AdapterInitStatus)));
  if (NT_SUCCESS(in->AdapterInitStatus)) ApplyRenderAdapter(adapter);
  return STATUS_SUCCESS;
}

}  // namespace vdd

extern "C" __attribute__((visibility("default"))) w32::NTSTATUS DriverEntry(w32::PDRIVER_OBJECT driverObject,
                                                                            w32::PUNICODE_STRING registryPath) {
  try {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, vdd::DeviceAddCallback);
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
    if (!NT_SUCCESS(status)) return status;
    vdd::vddlog(fmt::format("Started driver, version {}", vdd::kDriverVersion));
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_UNSUCCESSFUL;
  }
}
