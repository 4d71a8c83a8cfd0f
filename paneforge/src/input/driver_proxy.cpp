#include "input/driver_proxy.h"

#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/engine_host.h"
#include "virelith/support/text.h"
#include "virelith/support/timing.h"
#include "w32/device.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/thread.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr const char16_t* kDeviceName = u"\\\\.\\QvInputFlt";
constexpr std::size_t kRecord = sizeof(RedirectionRecord);
constexpr std::uint32_t kAllTypes = 3;
constexpr std::uint32_t kStopMask = 7;

std::uint64_t HandleValue(HANDLE h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

// MakeCode and the prefix flags of a scan code that may carry 0xE0 / 0xE1.
void SplitScanCode(std::uint32_t scan, std::uint16_t* makeCode, std::uint16_t* flags) {
  *makeCode = static_cast<std::uint16_t>(scan & 0xFF);
  if ((scan & 0xFF00) == 0xE000) *flags |= KEY_E0;
  if ((scan & 0xFF00) == 0xE100) *flags |= KEY_E1;
}

}  // namespace

// ---- CDRIVER_COMM ----

CDRIVER_COMM::~CDRIVER_COMM() { Close(); }

DWORD CDRIVER_COMM::Open() {
  if (handle_ != INVALID_HANDLE_VALUE) return ERROR_ALREADY_EXISTS;
  handle_ = CreateFileW(kDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    vlog::error("Failed to open device {}. {}", WideToUtf8(kDeviceName), FormatNativeError(error));
    return error;
  }
  vlog::info("Opened device {}, handle {}, return code: {}", WideToUtf8(kDeviceName), static_cast<void*>(handle_), 0);
  return 0;
}

DWORD CDRIVER_COMM::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return 0;
  vlog::info("Closing device {}", static_cast<void*>(handle_));
  DWORD error = CloseHandle(handle_) ? 0 : GetLastError();
  handle_ = INVALID_HANDLE_VALUE;
  return error;
}

DWORD CDRIVER_COMM::Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                            DWORD* returned) {
  if (handle_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output, outputSize, &bytes, nullptr);
  if (returned) *returned = bytes;
  return ok ? 0 : GetLastError();
}

// ---- IQvInputRedirection ----

IQvInputRedirection::~IQvInputRedirection() {
  // Normally the owner's Finalize has shut everything down already.
  if (comm_ || worker_.Running() || stopEvent_ || wakeEvent_ || timeoutEvent_) Shutdown();
}

bool IQvInputRedirection::DeviceMissing(const char* operation) const {
  if (comm_) return false;
  vlog::error("{} Driver not started. m_inputRedirectionFlags={:#x}", operation, m_inputRedirectionFlags.load());
  return true;
}

DWORD IQvInputRedirection::Initialize() {
  if (worker_.Running() || wakeEvent_ || comm_) {
    vlog::warn("Redirection already initialized");
    return 0;
  }
  auto fail = [this](DWORD code) {
    Shutdown();
    return code;
  };
  stopEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!stopEvent_) {
    DWORD e = GetLastError();
    vlog::error("Failed to create redirection worker stop event. {}", FormatNativeError(e));
    return fail(e);
  }
  wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wakeEvent_) {
    DWORD e = GetLastError();
    vlog::error("Failed to create redirection worker wake event. {}", FormatNativeError(e));
    return fail(e);
  }
  timeoutEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!timeoutEvent_) {
    DWORD e = GetLastError();
    vlog::error("Failed to create redirection timeout event. {}", FormatNativeError(e));
    return fail(e);
  }
  vlog::info("Created redirection worker events wake={} stop={}", static_cast<void*>(wakeEvent_),
               static_cast<void*>(stopEvent_));
  comm_ = std::make_unique<CDRIVER_COMM>();
  if (DWORD e = comm_->Open()) {
    vlog::error("Failed to open management device. Error: {}", e);
    comm_.reset();
    return fail(e);
  }
  vlog::info("Opened input management device");
  vlog::info("Opened management device");
  RedirectionStartRequest request{kRedirectionStartMagic, HandleValue(wakeEvent_), HandleValue(timeoutEvent_)};
  RedirectionStartReply reply{};
  DWORD returned = 0;
  DWORD e = comm_->Control(kDriverStartRedirection, &request, sizeof request, &reply, sizeof reply, &returned);
  if (e == 0 && returned < sizeof reply) e = ERROR_INVALID_DATA;
  if (e == 0) e = AcceptStartReply(reply);
  if (e) {
    vlog::error("Failed to start input redirection. Error code: {}", e);
    return fail(e);
  }
  vlog::info("Initialized input redirection. base={}, queueSize={}, completionEvent={}",
               static_cast<void*>(queue_), queueSize_, static_cast<void*>(completionEvent_));
  vlog::info("Starting the redirection thread");
  try {
    worker_ = StoppableThread([this] { RedirectionWorker(); });
  } catch (const std::system_error& err) {
    vlog::error("Failed to start redirection worker thread. {}", err.what());
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  vlog::info("Redirection initialization complete.");
  return 0;
}

DWORD IQvInputRedirection::AcceptStartReply(const RedirectionStartReply& reply) {
  std::uint32_t size = static_cast<std::uint32_t>(reply.queueSize);
  // The walk needs two whole records; a part-record at the end is never touched. The status words
  // are shared with the driver and read and written whole, so the queue is 8-byte aligned.
  if (reply.queueAddress == 0 || size < 2 * kRecord || reply.queueAddress % alignof(std::uint64_t) != 0) {
    queue_ = nullptr;
    queueSize_ = 0;
    return ERROR_INVALID_DATA;
  }
  queue_ = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(reply.queueAddress));
  queueSize_ = (size / kRecord) * kRecord;
  readOffset_ = 0;
  completionEvent_ = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(reply.completionEvent));
  return 0;
}

void IQvInputRedirection::RedirectionWorker() {
  vlog::info("Redirection worker thread {:#x} started", GetCurrentThreadId());
  SetThreadDescription(GetCurrentThread(), u"RedirectionWorker");
  if (!SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS))
    vlog::warn("Failed to set redirection worker Base priority. {}", FormatNativeError(GetLastError()));
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL))
    vlog::warn("Failed setting redirection worker thread priority. {}", FormatNativeError(GetLastError()));
  const HANDLE events[3] = {stopEvent_, timeoutEvent_, wakeEvent_};
  while (true) {
    DWORD w = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      vlog::warn("Redirection worker thread {:#x} stopping", GetCurrentThreadId());
      return;
    }
    try {
      if (w == WAIT_OBJECT_0 + 1) {
        vlog::warn("Redirection timeout signaled");
        readOffset_ = 0;
        ResetEvent(timeoutEvent_);
        ResetEvent(wakeEvent_);
        OnRedirectionPaused();
      } else if (w == WAIT_OBJECT_0 + 2) {
        ResetEvent(wakeEvent_);
        WalkQueue();
      } else {
        vlog::error("Redirection worker wait failed. {}", FormatNativeError(GetLastError()));
        return;
      }
    } catch (const std::exception& e) {
      vlog::error("Redirection worker: {}", e.what());
    } catch (...) {
      vlog::error("Redirection worker: unknown error");
    }
  }
}

bool IQvInputRedirection::Verdict(std::uint8_t* record, std::uint64_t type) {
  // A failing handler lets the report through to Windows.
  try {
    if (type == kRecordKeyboard) {
      RedirectionHeader header;
      RedirectionKeyboard key;
      std::memcpy(&header, record, sizeof header);
      std::memcpy(&key, record + offsetof(RedirectionRecord, payload), sizeof key);
      return HandleKeyboardRecord(header, key);
    }
    if (type == kRecordMouse) {
      RedirectionHeader header;
      RedirectionMouse m;
      std::memcpy(&header, record, sizeof header);
      std::memcpy(&m, record + offsetof(RedirectionRecord, payload), sizeof m);
      RAWMOUSE view{};
      view.usFlags = m.Flags;
      view.usButtonFlags = m.ButtonFlags;
      view.usButtonData = m.ButtonData;
      view.ulRawButtons = m.RawButtons;
      view.lLastX = m.LastX;
      view.lLastY = m.LastY;
      view.ulExtraInformation = m.ExtraInformation;
      return HandleMouseRecord(header, view);
    }
    std::uint32_t tag;
    std::memcpy(&tag, record + 28, sizeof tag);
    return tag == SentinelTag;
  } catch (const std::exception& e) {
    vlog::error("Redirection record handler failed: {}", e.what());
  } catch (...) {
    vlog::error("Redirection record handler failed");
  }
  return false;
}

void IQvInputRedirection::WalkQueue() {
  if (!queue_ || queueSize_ < 2 * kRecord) return;
  while (true) {
    const std::size_t offset = readOffset_.load();
    std::uint8_t* record = queue_ + offset;
    std::atomic_ref<std::uint64_t> statusWord(*reinterpret_cast<std::uint64_t*>(record + 8));
    std::uint64_t status = statusWord.load(std::memory_order_acquire);
    std::uint64_t type = status & kRecordTypeMask;
    if (type == 0) {
      pendingFlush_.exchange(0);
      return;
    }
    // Answered already and not yet taken back by the driver: the walk has come round to records it
    // has handled; handling them again would repeat the user's input.
    if (status & kRecordDone) return;
    // A slot that is filled and unanswered is ours to read until the verdict.
    std::uint64_t id;
    std::memcpy(&id, record, sizeof id);
    bool consumed = false;
    if (type & pendingFlush_.load()) {
      vlog::info("Flushing event ID={:#x} type={:#x} read offset={:#x}", id, status & 3, offset);
    } else if (type == kRecordKeyboard || type == kRecordMouse || type == kRecordSentinel) {
      consumed = Verdict(record, type);
    } else {
      vlog::error("Unknown event type {:#x}", type);
      return;
    }
    std::uint64_t next = kRecordDone | (consumed ? kRecordConsumed : 0) | (status & kRecordKeptBits);
    statusWord.store(next, std::memory_order_release);
    if (completionEvent_) SetEvent(completionEvent_);
    readOffset_ = (offset + 2 * kRecord >= queueSize_) ? 0 : offset + kRecord;
  }
}

DWORD IQvInputRedirection::InputRedirectionStart() {
  if (DeviceMissing("IQvInputRedirection::InputRedirectionStart")) return ERROR_INVALID_STATE;
  std::uint32_t old = m_inputRedirectionFlags.load();
  std::uint32_t flags = old | kAllTypes;
  m_inputRedirectionFlags = flags;
  vlog::info("Starting input redirection new={:#x} old={:#x}", flags, old);
  DWORD e = comm_->Control(kDriverSetRedirectionFlags, &flags, sizeof flags, nullptr, 0);
  if (e == 0) {
    vlog::info("Started input redirection now {:#x} from {:#x}", flags, old);
  } else {
    vlog::error("Failed to start input redirection. Error code: {}", e);
    m_inputRedirectionFlags = old;
  }
  vlog::info("Start() Input redirection now {:#x}", m_inputRedirectionFlags.load());
  return e;
}

DWORD IQvInputRedirection::ResumeRedirection() {
  std::uint32_t flags = m_inputRedirectionFlags.load();
  vlog::info("Resuming input redirection with flags={:#x}", flags);
  if (!comm_) return ERROR_INVALID_STATE;
  DWORD e = comm_->Control(kDriverSetRedirectionFlags, &flags, sizeof flags, nullptr, 0);
  if (e == 0) {
    vlog::info("Resumed input redirection now {:#x}", flags);
    return 0;
  }
  vlog::error("Failed to resume input redirection. Error code: {}", e);
  return e;
}

DWORD IQvInputRedirection::InputRedirectionStop() {
  if (DeviceMissing("IQvInputRedirection::InputRedirectionStop")) return ERROR_INVALID_STATE;
  std::uint32_t flags = m_inputRedirectionFlags.load();
  if (flags == 0) {
    vlog::info("Redirection already zero {:#x} (asked for {:#x})", flags, kStopMask);
    return 0;
  }
  std::uint32_t next = flags & ~kStopMask;
  vlog::info("Stopping input redirection new={:#x}, old={:#x}", next, flags);
  DWORD e = comm_->Control(kDriverStopRedirection, &next, sizeof next, nullptr, 0);
  if (e == 0) {
    m_inputRedirectionFlags = next;
    if (next != 0) {
      vlog::info("Requesting flush of type={:#x}", kStopMask);
      pendingFlush_.fetch_or(kStopMask);
      SetEvent(wakeEvent_);
    }
  } else {
    vlog::warn("Failed to stop input redirection. Error code: {}", e);
  }
  vlog::info("Input redirection stopped. Redirection flags: {:#x}", m_inputRedirectionFlags.load());
  return e;
}

DWORD IQvInputRedirection::GetDriverVersion(std::uint32_t* major, std::uint32_t* minor) {
  if (DeviceMissing("IQvInputRedirection::GetDriverVersion")) return ERROR_INVALID_STATE;
  std::uint32_t version[2] = {0, 0};
  DWORD returned = 0;
  DWORD e = comm_->Control(kDriverGetVersion, nullptr, 0, version, sizeof version, &returned);
  if (e == 0 && returned < sizeof version) e = ERROR_INVALID_DATA;
  if (e) {
    vlog::error("Failed getting driver version. Returned code: {}", e);
    return e;
  }
  *major = version[0];
  *minor = version[1];
  return 0;
}

DWORD IQvInputRedirection::SendRecord(const RedirectionRecord& record) {
  return comm_->Control(kDriverInjectRecord, &record, sizeof record, nullptr, 0);
}

bool IQvInputRedirection::InjectKeyboardInput(const InjectKeyEvent& event) {
  if (DeviceMissing("IQvInputRedirection::InjectKeyboardInput")) return false;
  RedirectionRecord r{};
  r.status = kRecordKeyboard;
  r.payload.keyboard.UnitId = InjectedUnitId;
  std::uint16_t flags = static_cast<std::uint16_t>(event.origFlags);
  std::uint16_t makeCode = 0;
  if (event.origScanCode != 0) {
    SplitScanCode(static_cast<std::uint32_t>(event.origScanCode), &makeCode, &flags);
  } else {
    UINT scan = MapVirtualKeyExA(static_cast<UINT>(event.keyCode), MAPVK_VK_TO_VSC_EX, GetKeyboardLayout(0));
    SplitScanCode(scan, &makeCode, &flags);
    if (event.inputEvent.action == kKeyActionUp) flags |= KEY_BREAK;
  }
  r.payload.keyboard.MakeCode = makeCode;
  r.payload.keyboard.Flags = flags;
  r.payload.keyboard.ExtraInformation = static_cast<std::uint32_t>(event.extraInfo);
  if (DWORD e = SendRecord(r)) {
    vlog::error("Failed to inject keyboard input. Error code: {}", e);
    return false;
  }
  return true;
}

DWORD IQvInputRedirection::SendMouseRecord(std::uint16_t flags, std::uint16_t buttonFlags, std::uint16_t buttonData,
                                           std::int32_t x, std::int32_t y, const char* failure) {
  RedirectionRecord r{};
  r.status = kRecordMouse;
  r.payload.mouse.UnitId = InjectedUnitId;
  r.payload.mouse.Flags = flags;
  r.payload.mouse.ButtonFlags = buttonFlags;
  r.payload.mouse.ButtonData = buttonData;
  r.payload.mouse.LastX = x;
  r.payload.mouse.LastY = y;
  r.payload.mouse.ExtraInformation = kInjectedInputMarker;
  DWORD e = SendRecord(r);
  if (e) vlog::error(fmt::runtime(failure), e);
  return e;
}

DWORD IQvInputRedirection::InjectRelativeMouseInput(std::uint16_t buttonFlags, std::uint16_t buttonData) {
  if (DeviceMissing("IQvInputRedirection::InjectRelativeMouseInput")) return ERROR_INVALID_STATE;
  return SendMouseRecord(MOUSE_MOVE_NOCOALESCE, buttonFlags, buttonData, 0, 0,
                         "Failed to inject mouse relative input. Error code: {}");
}

DWORD IQvInputRedirection::InjectAbsoluteMouseInput(std::int32_t x, std::int32_t y) {
  if (DeviceMissing("IQvInputRedirection::InjectAbsoluteMouseInput")) return ERROR_INVALID_STATE;
  return SendMouseRecord(MOUSE_MOVE_ABSOLUTE | MOUSE_VIRTUAL_DESKTOP, 0, 0, x, y,
                         "Failed to inject absolute mouse input. Error code: {}");
}

DWORD IQvInputRedirection::Shutdown() {
  DWORD result = 0;
  vlog::info("Shutting down the driver");
  if (comm_) {
    result = comm_->Control(kDriverEndRedirection, nullptr, 0, nullptr, 0);
    if (result) vlog::error("Failed shutting down redirection. Returned code: {}", result);
    comm_.reset();
    vlog::info("Redirection driver shutdown complete");
  }
  if (worker_.Running()) {
    vlog::info("Stopping redirection worker thread...");
    SetEvent(stopEvent_);
    worker_.Join();
    vlog::info("Redirection worker thread stopped");
  }
  for (HANDLE* h : {&timeoutEvent_, &stopEvent_, &wakeEvent_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  queue_ = nullptr;
  queueSize_ = 0;
  readOffset_ = 0;
  completionEvent_ = nullptr;
  return result;
}

DWORD IQvInputRedirection::Finalize() {
  vlog::info("Shutting down redirection...");
  if (DWORD e = InputRedirectionStop())
    vlog::warn("[IQvInputRedirection::Finalize] InputRedirectionStop failed, but will continue to shutdown. {}",
                 FormatNativeError(e));
  DWORD result = Shutdown();
  vlog::info("Redirection shutdown complete");
  return result;
}

// ---- DriverProxy ----

DriverProxy::DriverProxy(EngineHost& engine) : engine_(engine) {}

DriverProxy::~DriverProxy() {
  // The worker calls this object's handlers: it ends before they go.
  Finalize();
}

bool DriverProxy::Initialize(std::int32_t mouseMoveAggregation, std::int32_t scrollAggregation,
                             PFInputCallback keyCallback, PFInputCallback mouseCallback) {
  return Initialize(static_cast<int>(mouseMoveAggregation), static_cast<int>(scrollAggregation),
                    KeyCallbackOf(keyCallback), MouseCallbackOf(mouseCallback));
}

bool DriverProxy::Initialize(int mouseMoveAggregation, int scrollAggregation, KeyCallback key, MouseCallback mouse) {
  vlog::info("DriverProxy::Initialize");
  bool ratios;
  {
    auto timer = MakePhaseTimer("SetVirtualScreenRatios");
    ratios = SetVirtualScreenRatios();
  }
  if (!ratios) {
    vlog::error("[DriverProxy::Initialize] Failed to set virtual screen ratios. Aborting initialization");
    return false;
  }
  vlog::info("[DriverProxy::SetVirtualScreenRatios] Virtual screen coordinates: left={} top{}. Ratios: width={:.2f}, height={:.2f}",
               left_, top_, ratioX_, ratioY_);
  dispatcher_ = std::make_unique<InputDispatcher>();
  if (!dispatcher_->Initialize(mouseMoveAggregation, scrollAggregation, std::move(key), std::move(mouse))) {
    vlog::error("[DriverProxy::Initialize] Failed to initialize InputDispatcher");
    return false;
  }
  vlog::info("[DriverProxy::Initialize] Initialize redirection");
  if (DWORD e = IQvInputRedirection::Initialize()) {
    vlog::error("[DriverProxy::Initialize] IQvInputRedirection initialization failed. {}", FormatNativeError(e));
    return false;
  }
  std::uint32_t major = 0, minor = 0;
  if (GetDriverVersion(&major, &minor)) {
    vlog::error("[DriverProxy::Initialize] Failed to get driver version");
    return false;
  }
  vlog::info("[DriverProxy::Initialize] Input driver version {}.{}", major, minor);
  vlog::info("[DriverProxy::Initialize] Starting redirection");
  if (DWORD e = InputRedirectionStart()) {
    vlog::error("[DriverProxy::Initialize] Failed to start redirection. {}", FormatNativeError(e));
    return false;
  }
  vlog::info("[DriverProxy::Initialize] Input driver initialization completed successfully");
  return true;
}

bool DriverProxy::SetVirtualScreenRatios() {
  int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (width == 0) {
    vlog::error("[DriverProxy::SetVirtualScreenRatios] Failed to retrieve virtual screen width");
    return false;
  }
  if (height == 0) {
    vlog::error("[DriverProxy::SetVirtualScreenRatios] Failed to retrieve virtual screen height");
    return false;
  }
  left_ = GetSystemMetrics(SM_XVIRTUALSCREEN);
  top_ = GetSystemMetrics(SM_YVIRTUALSCREEN);
  ratioX_ = 65535.0f / static_cast<float>(width);
  ratioY_ = 65535.0f / static_cast<float>(height);
  return true;
}

bool DriverProxy::SecureDesktopActive() const {
  auto monitor = engine_.GetSecureDesktopMonitor();
  if (!monitor) throw std::runtime_error("SecureDesktopMonitor is uninitialized");
  return monitor->IsActive();
}

bool DriverProxy::Passthrough() const {
  auto dispatch = engine_.GetInputDispatch();
  return dispatch && dispatch->IsPassthrough();
}

bool DriverProxy::HandleKeyboardRecord(const RedirectionHeader&, const RedirectionKeyboard& key) {
  if (SecureDesktopActive()) return false;
  // Passthrough: the key goes to Windows, as the keyboard hook lets it.
  if (Passthrough()) return false;
  std::uint32_t code = key.MakeCode & 0x7F;
  if (key.Flags & KEY_E0)
    code |= 0xE000;
  else if (key.Flags & KEY_E1)
    code |= 0xE100;
  UINT vk;
  if (key.MakeCode == 0x45 && (key.Flags & (KEY_E0 | KEY_E1)))
    vk = VK_PAUSE;
  else
    vk = MapVirtualKeyExA(code, MAPVK_VSC_TO_VK_EX, GetKeyboardLayout(0));
  KBDLLHOOKSTRUCT k{};
  k.vkCode = vk;
  k.scanCode = code;
  k.flags = key.Flags;
  k.time = GetTickCount();
  k.dwExtraInfo = key.ExtraInformation;
  return dispatcher_ && dispatcher_->OnKeyEvent(k, (key.Flags & KEY_BREAK) == 0);
}

bool DriverProxy::HandleMouseRecord(const RedirectionHeader&, const RAWMOUSE& mouse) {
  if (SecureDesktopActive()) return false;
  if (mouse.usFlags & MOUSE_MOVE_ABSOLUTE) {
    vlog::warn("Absolute mouse event received. Ignoring.");
    return false;
  }
  // Passthrough: the report goes on to Windows unforwarded; raw input hands it to the client from
  // there, so forwarding it here too would give the client every report twice.
  if (Passthrough()) return false;
  return dispatcher_ && dispatcher_->OnMouseEvent(mouse);
}

void DriverProxy::OnRedirectionPaused() {
  vlog::warn("OnRedirectionPaused called. Resuming");
  ResumeRedirection();
}

bool DriverProxy::InjectMouseInput(const InjectMouseEvent& event, POINT point, int wheelData) {
  std::uint16_t buttons = 0;
  switch (event.inputEvent.action) {
    case kMouseActionLeftDown: buttons = 0x1; break;
    case kMouseActionLeftUp: buttons = 0x2; break;
    case kMouseActionRightDown: buttons = 0x4; break;
    case kMouseActionRightUp: buttons = 0x8; break;
    case kMouseActionMiddleDown: buttons = 0x10; break;
    case kMouseActionMiddleUp: buttons = 0x20; break;
    case kMouseActionWheel: buttons = 0x400; break;
    case kMouseActionHWheel: buttons = 0x800; break;
    default:
      if (event.inputEvent.action & kMouseActionMove) {
        SetVirtualScreenRatios();
        int x = static_cast<int>(static_cast<float>(point.x - left_) * ratioX_);
        int y = static_cast<int>(static_cast<float>(point.y - top_) * ratioY_);
        return InjectAbsoluteMouseInput(x, y) == 0;
      }
      break;
  }
  bool wheel = buttons == 0x400 || buttons == 0x800;
  return InjectRelativeMouseInput(buttons, wheel ? static_cast<std::uint16_t>(wheelData) : 0) == 0;
}

}  // namespace paneforge
