// The client of the input-filter driver `\\.\QvInputFlt`: the driver puts the keyboard and mouse
// reports it filters into a queue shared with this process; the "RedirectionWorker" gives each record
// a verdict (consumed: Windows never sees it; passed), marks it done and signals the driver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "input/input_dispatcher.h"
#include "kernel/components.h"
#include "paneforge/contracts/input.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/input.h"

namespace paneforge {

class EngineHost;

class CDRIVER_COMM {
 public:
  CDRIVER_COMM() = default;
  ~CDRIVER_COMM();
  CDRIVER_COMM(const CDRIVER_COMM&) = delete;
  CDRIVER_COMM& operator=(const CDRIVER_COMM&) = delete;
  w32::DWORD Open();
  w32::DWORD Close();
  // The Win32 code of the request; 6 while closed.
  w32::DWORD Control(w32::DWORD code, const void* input, w32::DWORD inputSize, void* output, w32::DWORD outputSize,
                     w32::DWORD* returned = nullptr);

 private:
  w32::HANDLE handle_ = w32::INVALID_HANDLE_VALUE;
};

// The first 24 bytes of a record, as the handlers get them.
struct RedirectionHeader {
  std::uint64_t id;
  std::uint64_t status;
  std::uint8_t unused[8];
};

class IQvInputRedirection {
 public:
  IQvInputRedirection() = default;
  virtual ~IQvInputRedirection();
  IQvInputRedirection(const IQvInputRedirection&) = delete;
  IQvInputRedirection& operator=(const IQvInputRedirection&) = delete;

  virtual w32::DWORD Initialize();
  virtual w32::DWORD Finalize();
  virtual bool HandleKeyboardRecord(const RedirectionHeader& header, const RedirectionKeyboard& key) = 0;
  virtual bool HandleMouseRecord(const RedirectionHeader& header, const w32::RAWMOUSE& mouse) = 0;
  virtual bool HandleOtherRecord() = 0;  // never called by the worker
  virtual void OnRedirectionPaused() = 0;

  w32::DWORD InputRedirectionStart();
  w32::DWORD ResumeRedirection();
  w32::DWORD InputRedirectionStop();
  w32::DWORD GetDriverVersion(std::uint32_t* major, std::uint32_t* minor);
  bool InjectKeyboardInput(const InjectKeyEvent& event);
  w32::DWORD InjectRelativeMouseInput(std::uint16_t buttonFlags, std::uint16_t buttonData);
  w32::DWORD InjectAbsoluteMouseInput(std::int32_t x, std::int32_t y);
  w32::DWORD Shutdown();

  // Takes the driver's start reply: false (13) for a null queue or one shorter than two records.
  w32::DWORD AcceptStartReply(const RedirectionStartReply& reply);
  // The worker's walk from the read position, until an empty slot or an unknown type.
  void WalkQueue();
  std::uint32_t RedirectionFlags() const { return m_inputRedirectionFlags.load(); }
  std::size_t ReadOffset() const { return readOffset_.load(); }

 private:
  void RedirectionWorker();
  bool Verdict(std::uint8_t* record, std::uint64_t type);
  bool DeviceMissing(const char* operation) const;
  w32::DWORD SendRecord(const RedirectionRecord& record);
  w32::DWORD SendMouseRecord(std::uint16_t flags, std::uint16_t buttonFlags, std::uint16_t buttonData, std::int32_t x,
                             std::int32_t y, const char* failure);

  StoppableThread worker_;
  w32::HANDLE stopEvent_ = nullptr;
  w32::HANDLE wakeEvent_ = nullptr;
  w32::HANDLE timeoutEvent_ = nullptr;
  std::atomic<std::uint32_t> pendingFlush_{0};
  std::atomic<std::uint32_t> m_inputRedirectionFlags{0};
  std::unique_ptr<CDRIVER_COMM> comm_;
  std::uint8_t* queue_ = nullptr;
  std::size_t queueSize_ = 0;  // whole records only
  std::atomic<std::size_t> readOffset_{0};  // written by the worker only
  w32::HANDLE completionEvent_ = nullptr;
};

class DriverProxy final : public IQvInputRedirection, public InputRedirectionComponent {
 public:
  explicit DriverProxy(EngineHost& engine);
  ~DriverProxy() override;

  bool Initialize(std::int32_t mouseMoveAggregation, std::int32_t scrollAggregation, PFInputCallback keyCallback,
                  PFInputCallback mouseCallback) override;
  bool Initialize(int mouseMoveAggregation, int scrollAggregation, KeyCallback key, MouseCallback mouse);
  using IQvInputRedirection::Initialize;

  bool HandleKeyboardRecord(const RedirectionHeader& header, const RedirectionKeyboard& key) override;
  bool HandleMouseRecord(const RedirectionHeader& header, const w32::RAWMOUSE& mouse) override;
  bool HandleOtherRecord() override { return false; }
  void OnRedirectionPaused() override;

  bool InjectMouseInput(const InjectMouseEvent& event, w32::POINT point, int wheelData);

 private:
  bool SetVirtualScreenRatios();
  bool SecureDesktopActive() const;
  bool Passthrough() const;

  EngineHost& engine_;
  std::unique_ptr<InputDispatcher> dispatcher_;
  float ratioX_ = 0.0f;
  float ratioY_ = 0.0f;
  int left_ = 0;
  int top_ = 0;
};

}  // namespace paneforge
