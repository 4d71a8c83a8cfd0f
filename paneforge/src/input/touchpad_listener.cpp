#include "input/touchpad_listener.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/errors.h"
#include "w32/module.h"
#include "w32/sync.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr const char16_t* kClassName = u"TouchpadRawInputListener";
constexpr USHORT kPageDigitizer = 0x0D;
constexpr USHORT kUsageTouchpad = 0x05;
constexpr UINT kFailed = static_cast<UINT>(-1);

// The window registered for the process's touchpad input: only that run takes the registration
// away at its end (a run let go ends after the next start has registered its own window).
std::atomic<w32::HWND> gRegistered{nullptr};
std::atomic<std::uint64_t> gParseCount{0};

// Millimetres per unit of one value control.
float ScaleOf(const HIDP_VALUE_CAPS& cap) {
  if (cap.Units == 0x11) {  // SI linear, length in centimetres
    int e = static_cast<int>(cap.UnitsExp & 0xF);
    if (e >= 8) e -= 16;
    return static_cast<float>(std::pow(10.0, e) * 10.0);
  }
  double physical = static_cast<double>(cap.PhysicalMax) - cap.PhysicalMin;
  double logical = static_cast<double>(cap.LogicalMax) - cap.LogicalMin;
  if (physical > 0 && logical > 0) return static_cast<float>(physical / logical);
  return 1.0f;
}

HidUsageRef RefOf(std::uint16_t page, std::uint16_t usage, std::uint16_t link, std::uint16_t index) {
  return HidUsageRef{page, usage, link, index};
}

CHAR* ReportBytes(const std::uint8_t* report) {
  // The parser's signature takes a writable report; it only reads it.
  return reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(report));
}

}  // namespace

bool TouchpadDeviceCache::Initialize(HANDLE device) {
  UINT size = 0;
  if (GetRawInputDeviceInfoW(device, RIDI_PREPARSEDDATA, nullptr, &size) != 0 || size == 0) return false;
  preparsed.assign(size, 0);
  if (GetRawInputDeviceInfoW(device, RIDI_PREPARSEDDATA, preparsed.data(), &size) == kFailed) {
    preparsed.clear();
    return false;
  }
  auto fail = [&] {
    preparsed.clear();
    return false;
  };
  PHIDP_PREPARSED_DATA data = Preparsed();
  if (HidP_GetCaps(data, &caps) != HIDP_STATUS_SUCCESS) return fail();
  std::vector<HIDP_VALUE_CAPS> values(caps.NumberInputValueCaps);
  if (!values.empty()) {
    USHORT n = caps.NumberInputValueCaps;
    if (HidP_GetValueCaps(HidP_Input, values.data(), &n, data) != HIDP_STATUS_SUCCESS) return fail();
    values.resize(std::min<std::size_t>(n, values.size()));
  }
  std::vector<HIDP_BUTTON_CAPS> buttons(caps.NumberInputButtonCaps);
  if (!buttons.empty()) {
    USHORT n = caps.NumberInputButtonCaps;
    if (HidP_GetButtonCaps(HidP_Input, buttons.data(), &n, data) != HIDP_STATUS_SUCCESS) return fail();
    buttons.resize(std::min<std::size_t>(n, buttons.size()));
  }
  slots.assign(caps.NumberLinkCollectionNodes, ContactSlotUsages{});

  for (const auto& b : buttons) {
    if (b.IsRange || b.UsagePage != kPageDigitizer || b.LinkCollection >= slots.size()) continue;
    auto& slot = slots[b.LinkCollection];
    if (b.NotRange.Usage == 0x42) slot.tipSwitch = RefOf(0x0D, 0x42, b.LinkCollection, b.NotRange.DataIndex);
    if (b.NotRange.Usage == 0x47) slot.confidence = RefOf(0x0D, 0x47, b.LinkCollection, b.NotRange.DataIndex);
  }
  for (const auto& v : values) {
    if (!v.IsAbsolute || v.IsRange || v.LinkCollection >= slots.size()) continue;
    auto& slot = slots[v.LinkCollection];
    USAGE u = v.NotRange.Usage;
    USHORT idx = v.NotRange.DataIndex;
    if (v.UsagePage == 0x0D && u == 0x51) slot.contactId = RefOf(0x0D, 0x51, v.LinkCollection, idx);
    if (v.UsagePage == 0x0D && u == 0x54) contactCount = RefOf(0x0D, 0x54, v.LinkCollection, idx);
    if (v.UsagePage == 0x01 && u == 0x30) slot.x = RefOf(0x01, 0x30, v.LinkCollection, idx);
    if (v.UsagePage == 0x01 && u == 0x31) slot.y = RefOf(0x01, 0x31, v.LinkCollection, idx);
  }
  for (const auto& v : values) {
    if (!v.IsAbsolute || v.IsRange || v.UsagePage != 0x01) continue;
    if (v.NotRange.Usage == 0x30) xScale = ScaleOf(v);
    if (v.NotRange.Usage == 0x31) yScale = ScaleOf(v);
  }
  slotsPerReport = static_cast<std::int32_t>(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.Valid(); }));
  if (slotsPerReport < 1) slotsPerReport = 1;
  initialized = true;

  vlog::info(
      "[TouchpadGestures] Device cache initialized. LinkCollections: {}, InputReportByteLength: {}, ValueCaps: {}, "
      "ButtonCaps: {}, slotsPerReport: {}, xScale={:.4f} mm/unit, yScale={:.4f} mm/unit",
      caps.NumberLinkCollectionNodes, caps.InputReportByteLength, values.size(), buttons.size(), slotsPerReport, xScale,
      yScale);
  vlog::info("[TouchpadGestures] contactCountInfo: valid={}, collection={}, dataIndex={}", contactCount.Found(),
               contactCount.linkCollection, contactCount.dataIndex);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    vlog::info(
        "[TouchpadGestures] LinkCollection[{}]: valid={} tipSwitch(col={},idx={}) confidence(col={},idx={}) "
        "id(col={},idx={}) x(col={},idx={}) y(col={},idx={})",
        i, s.Valid(), s.tipSwitch.linkCollection, s.tipSwitch.dataIndex, s.confidence.linkCollection,
        s.confidence.dataIndex, s.contactId.linkCollection, s.contactId.dataIndex, s.x.linkCollection, s.x.dataIndex,
        s.y.linkCollection, s.y.dataIndex);
  }
  return true;
}

void IsUsageOn(const HidUsageRef& usage, PHIDP_PREPARSED_DATA preparsed, const std::uint8_t* report,
               std::uint32_t length, bool& on) {
  on = false;
  ULONG max = HidP_MaxUsageListLength(HidP_Input, usage.usagePage, preparsed);
  if (max == 0) return;
  // A report's list allocates nothing while it fits on the stack. (No thread_local vector: one
  // with a destructor in the plug-in keeps it mapped after the host's last dlclose while the
  // thread that made it lives.)
  constexpr ULONG kOnStack = 64;
  USAGE small[kOnStack];
  std::vector<USAGE> large;
  USAGE* list = small;
  if (max > kOnStack) {
    large.resize(max);
    list = large.data();
  }
  ULONG count = max;
  if (HidP_GetUsages(HidP_Input, usage.usagePage, usage.linkCollection, list, &count, preparsed,
                     ReportBytes(report), length) != HIDP_STATUS_SUCCESS)
    return;
  count = std::min<ULONG>(count, max);
  on = std::find(list, list + count, usage.usage) != list + count;
}

bool ParseHidReport(const TouchpadDeviceCache& cache, const std::uint8_t* report, std::uint32_t length,
                    TouchpadReport& out) {
  std::uint64_t n = ++gParseCount;
  bool detailed = n <= 30 || n % 1000 == 0;
  if (!cache.contactCount.Found()) {
    if (n <= 5) vlog::warn("[TouchpadGestures] ParseHidReport #{}: contactCountInfo NOT valid, returning false", n);
    return false;
  }
  PHIDP_PREPARSED_DATA data = cache.Preparsed();
  out.xScale = cache.xScale;
  out.yScale = cache.yScale;
  ULONG count = 0;
  NTSTATUS status = HidP_GetUsageValue(HidP_Input, cache.contactCount.usagePage, cache.contactCount.linkCollection,
                                       cache.contactCount.usage, &count, data, ReportBytes(report), length);
  out.contactCount = static_cast<std::int32_t>(count);
  if (detailed)
    vlog::info("[TouchpadGestures] ParseHidReport #{}: ccStatus=0x{:08X}, contactCount={}, reportLen={}", n,
                 static_cast<std::uint32_t>(status), out.contactCount, length);
  out.contacts.clear();
  for (std::size_t i = 0; i < cache.slots.size(); ++i) {
    const auto& slot = cache.slots[i];
    if (!slot.Valid()) continue;
    TouchpadContact c;
    ULONG id = 0;
    if (HidP_GetUsageValue(HidP_Input, slot.contactId.usagePage, slot.contactId.linkCollection, slot.contactId.usage,
                           &id, data, ReportBytes(report), length) == HIDP_STATUS_SUCCESS)
      c.id = static_cast<std::int32_t>(id);
    LONG x = 0;
    LONG y = 0;
    if (HidP_GetScaledUsageValue(HidP_Input, slot.x.usagePage, slot.x.linkCollection, slot.x.usage, &x, data,
                                 ReportBytes(report), length) != HIDP_STATUS_SUCCESS)
      x = 0;
    if (HidP_GetScaledUsageValue(HidP_Input, slot.y.usagePage, slot.y.linkCollection, slot.y.usage, &y, data,
                                 ReportBytes(report), length) != HIDP_STATUS_SUCCESS)
      y = 0;
    c.x = x;
    c.y = y;
    IsUsageOn(slot.tipSwitch, data, report, length, c.tip);
    if (slot.confidence.Found())
      IsUsageOn(slot.confidence, data, report, length, c.confidence);
    else
      c.confidence = true;
    if (detailed)
      vlog::info("[TouchpadGestures]   slot[{}]: id={} x={} y={} tip={} conf={}", i, c.id, c.x, c.y, c.tip,
                   c.confidence);
    out.contacts.push_back(c);
  }
  return true;
}

void FlushPendingFrame(TouchpadDeviceCache& cache, const TouchpadReportCallback& deliver) {
  PendingFrame& p = cache.pending;
  if (!p.collecting) return;
  TouchpadReport& frame = p.delivered;
  frame.contactCount = static_cast<std::int32_t>(p.contacts.size());
  frame.xScale = p.xScale;
  frame.yScale = p.yScale;
  frame.contacts.swap(p.contacts);
  p.contacts.clear();
  p.ids.clear();
  p.expectedContacts = 0;
  p.reportsNeeded = 0;
  p.reportsReceived = 0;
  p.collecting = false;
  if (deliver) deliver(frame);
}

void MergeReport(TouchpadDeviceCache& cache, const TouchpadReport& report, const TouchpadReportCallback& deliver) {
  PendingFrame& p = cache.pending;
  if (report.contactCount > 0) {
    FlushPendingFrame(cache, deliver);
    // 64-bit, so a device claiming an absurd count cannot overflow the division.
    std::int64_t per = std::max<std::int32_t>(cache.slotsPerReport, 1);
    std::int64_t needed = (static_cast<std::int64_t>(report.contactCount) + per - 1) / per;
    p.expectedContacts = report.contactCount;
    p.reportsNeeded = static_cast<std::int32_t>(std::max<std::int64_t>(needed, 1));
    p.reportsReceived = 0;
    p.collecting = true;
    p.xScale = report.xScale;
    p.yScale = report.yScale;
  }
  if (p.collecting) {
    for (const auto& c : report.contacts) {
      if (!c.tip) continue;
      const auto at = std::lower_bound(p.ids.begin(), p.ids.end(), c.id);
      if (at != p.ids.end() && *at == c.id) continue;  // the first report of an id holds
      p.ids.insert(at, c.id);
      p.contacts.push_back(c);
    }
    if (++p.reportsReceived >= p.reportsNeeded) FlushPendingFrame(cache, deliver);
  } else if (report.contactCount == 0) {
    if (deliver) deliver(report);
  }
}

TouchpadRawInputListener::~TouchpadRawInputListener() {
  try {
    Stop();
  } catch (const std::exception& e) {
    vlog::error("[TouchpadGestures] Stop failed: {}", e.what());
  }
}

bool TouchpadRawInputListener::Running() const { return run_ && run_->running.load(); }

bool TouchpadRawInputListener::Start(TouchpadReportCallback callback) {
  if (Running()) return false;
  // An earlier start whose registration failed left its ended thread behind.
  thread_.Join();
  auto run = std::make_shared<Run>();
  run->callback = std::move(callback);
  run_ = run;
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto result = std::make_shared<bool>(false);
  thread_ = StoppableThread([run, ready, result] {
    try {
      run->ThreadProc(ready, result.get());
    } catch (const std::exception& e) {
      vlog::error("[TouchpadGestures] Listener thread failed: {}", e.what());
      run->running = false;
      SetEvent(ready);
    } catch (...) {
      vlog::error("[TouchpadGestures] Listener thread failed");
      run->running = false;
      SetEvent(ready);
    }
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  return *result;
}

void TouchpadRawInputListener::Stop() {
  if (run_) {
    run_->stopped = true;
    if (HWND w = run_->window.load()) PostMessageW(w, WM_CLOSE, 0, 0);
  }
  if (thread_.Running()) {
    if (thread_.IsCurrentThread())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    // Inside the client's callback it is let go with its run and ends once the callback returns.
    thread_.JoinOrLetGo();
  }
  run_.reset();
}

void TouchpadRawInputListener::OnPacket(const RAWINPUT& packet) {
  if (run_) run_->OnPacket(packet);
}

void TouchpadRawInputListener::Run::ThreadProc(HANDLE ready, bool* result) {
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &TouchpadRawInputListener::WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);  // an earlier listener of this process may have registered it
  HWND window = CreateWindowExW(0, kClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (!window) {
    vlog::error("[TouchpadGestures] Failed to create message window (error {})", GetLastError());
    SetEvent(ready);
    return;
  }
  this->window = window;
  RAWINPUTDEVICE rid{kPageDigitizer, kUsageTouchpad, RIDEV_INPUTSINK, window};
  if (!RegisterRawInputDevices(&rid, 1, sizeof rid)) {
    vlog::error("[TouchpadGestures] Failed to register for touchpad raw input (error {})", GetLastError());
    DestroyWindow(window);
    this->window = nullptr;
    SetEvent(ready);
    return;
  }
  gRegistered = window;
  vlog::info("[TouchpadGestures] Registered for Precision Touchpad input (UsagePage=0x{:02X}, Usage=0x{:02X}, "
               "RIDEV_INPUTSINK)",
               kPageDigitizer, kUsageTouchpad);
  running = true;
  *result = true;
  SetEvent(ready);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  HWND own = window;
  if (gRegistered.compare_exchange_strong(own, nullptr)) {
    RAWINPUTDEVICE remove{kPageDigitizer, kUsageTouchpad, RIDEV_REMOVE, nullptr};
    RegisterRawInputDevices(&remove, 1, sizeof remove);
  }
  running = false;
  this->window = nullptr;
  vlog::info("[TouchpadGestures] Raw input message loop exited");
}

LRESULT TouchpadRawInputListener::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    switch (msg) {
      case WM_CREATE: {
        // Each window serves the run that made it.
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return 0;
      }
      case WM_INPUT:
        if (auto* run = reinterpret_cast<Run*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
          run->OnRawInput(reinterpret_cast<HRAWINPUT>(lParam));
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  } catch (const std::exception& e) {
    vlog::error("[TouchpadGestures] Raw input handling failed: {}", e.what());
    return 0;
  } catch (...) {
    vlog::error("[TouchpadGestures] Raw input handling failed");
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void TouchpadRawInputListener::Run::OnRawInput(HRAWINPUT input) {
  UINT size = 0;
  if (GetRawInputData(input, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)) == kFailed || size == 0) return;
  if (buffer.size() < std::max<std::size_t>(size, sizeof(RAWINPUT))) buffer.resize(std::max<std::size_t>(size, sizeof(RAWINPUT)));
  UINT asked = size;
  if (GetRawInputData(input, RID_INPUT, buffer.data(), &size, sizeof(RAWINPUTHEADER)) != asked) return;
  OnPacket(*reinterpret_cast<const RAWINPUT*>(buffer.data()));
}

void TouchpadRawInputListener::Run::OnPacket(const RAWINPUT& packet) {
  if (packet.header.dwType != RIM_TYPEHID || packet.data.hid.dwCount == 0) return;
  HANDLE device = packet.header.hDevice;
  auto it = devices.find(device);
  if (it == devices.end()) {
    TouchpadDeviceCache cache;
    bool ok = cache.Initialize(device);
    if (!ok) {
      // Ignored from now on, for the life of the listener.
      cache.preparsed.clear();
      cache.initialized = true;
      devices.emplace(device, std::move(cache));
      return;
    }
    it = devices.emplace(device, std::move(cache)).first;
  }
  TouchpadDeviceCache& cache = it->second;
  if (cache.preparsed.empty()) return;
  const std::uint8_t* reports = packet.data.hid.bRawData;
  DWORD each = packet.data.hid.dwSizeHid;
  TouchpadReport& report = cache.report;
  for (DWORD i = 0; i < packet.data.hid.dwCount && !stopped.load(); ++i) {
    if (!ParseHidReport(cache, reports + static_cast<std::size_t>(i) * each, each, report)) continue;
    MergeReport(cache, report, callback);
  }
}

void TouchpadRawInputListener::EnumerateTouchpads() {
  UINT count = 0;
  if (GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)) == kFailed) {
    vlog::error("[TouchpadGestures] Failed to enumerate devices (error {})", GetLastError());
    return;
  }
  if (count == 0) {
    vlog::info("[TouchpadGestures] No raw input devices found");
    return;
  }
  std::vector<RAWINPUTDEVICELIST> list(count);
  UINT got = GetRawInputDeviceList(list.data(), &count, sizeof(RAWINPUTDEVICELIST));
  if (got == kFailed) {
    vlog::error("[TouchpadGestures] Failed to enumerate devices (error {})", GetLastError());
    return;
  }
  int found = 0;
  for (UINT i = 0; i < std::min<UINT>(got, static_cast<UINT>(list.size())); ++i) {
    if (list[i].dwType != RIM_TYPEHID) continue;
    RID_DEVICE_INFO info{};
    info.cbSize = sizeof info;
    UINT size = sizeof info;
    if (GetRawInputDeviceInfoW(list[i].hDevice, RIDI_DEVICEINFO, &info, &size) == kFailed) continue;
    if (info.hid.usUsagePage != kPageDigitizer || info.hid.usUsage != kUsageTouchpad) continue;
    vlog::info("[TouchpadGestures] Precision Touchpad #{}: VID=0x{:04X} PID=0x{:04X}", ++found, info.hid.dwVendorId,
                 info.hid.dwProductId);
  }
  if (found == 0) vlog::info("[TouchpadGestures] No Precision Touchpad devices found");
}

}  // namespace paneforge
