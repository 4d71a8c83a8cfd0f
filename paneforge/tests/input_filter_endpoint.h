// Plays the input-filter driver `\\.\QvInputFlt` inside the test process, by its protocol: it takes
// the start request, places the record queue in this process's memory, keeps the client's wake and
// timeout events and its own completion event, writes records into slots, reads the verdicts, empties
// slots, signals the timeout on request, can answer with a bad queue, and records every control code
// with its bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "paneforge/contracts/input.h"
#include "w32/clock.h"
#include "w32/ctl/device.h"
#include "w32/errors.h"
#include "w32/sync.h"

namespace testsupport {

class InputFilterEndpoint {
 public:
  struct Call {
    w32::DWORD code;
    std::vector<std::uint8_t> input;
  };

  explicit InputFilterEndpoint(std::size_t slots = 10) : slots_(slots) {
    completion_ = w32::CreateEventW(nullptr, w32::FALSE, w32::FALSE, nullptr);
    w32::ctl::Devices::Register(u"QvInputFlt", [this](w32::DWORD code, const std::vector<std::uint8_t>& in,
                                                      std::uint32_t outSize) { return Serve(code, in, outSize); });
  }
  ~InputFilterEndpoint() {
    w32::ctl::Devices::Unregister(u"QvInputFlt");
    w32::CloseHandle(completion_);
    std::free(queue_);
  }
  InputFilterEndpoint(const InputFilterEndpoint&) = delete;
  InputFilterEndpoint& operator=(const InputFilterEndpoint&) = delete;

  // ---- Set-up ----
  void SetVersion(std::uint32_t major, std::uint32_t minor) { version_ = {major, minor}; }
  // The next start reply carries this queue (null address, short size) instead of the real one.
  void AnswerBadQueue(std::uint64_t address, std::uint64_t size) { badQueue_ = std::make_pair(address, size); }
  // Requests with this code fail with the NTSTATUS.
  void Fail(w32::DWORD code, w32::NTSTATUS status) {
    std::lock_guard<std::mutex> g(m_);
    failures_[code] = status;
  }

  // ---- The queue, as the driver fills it ----
  std::size_t Slots() const { return slots_; }
  bool Started() const { return queue_ != nullptr; }
  // Writes a record into a slot (the status word last) without waking the client.
  void Put(std::size_t slot, const paneforge::RedirectionRecord& r) {
    auto* dst = Slot(slot);
    std::atomic_ref<std::uint64_t>(dst->status).store(0, std::memory_order_release);
    dst->id = r.id;
    std::memcpy(reinterpret_cast<std::uint8_t*>(dst) + 16, reinterpret_cast<const std::uint8_t*>(&r) + 16,
                sizeof r - 16);
    std::atomic_ref<std::uint64_t>(dst->status).store(r.status, std::memory_order_release);
  }
  // Only the status word, as the driver marks a slot filled again.
  void SetStatus(std::size_t slot, std::uint64_t status) {
    std::atomic_ref<std::uint64_t>(Slot(slot)->status).store(status, std::memory_order_release);
  }
  void Empty(std::size_t slot) { std::atomic_ref<std::uint64_t>(Slot(slot)->status).store(0, std::memory_order_release); }
  std::uint64_t Status(std::size_t slot) const {
    return std::atomic_ref<std::uint64_t>(Slot(slot)->status).load(std::memory_order_acquire);
  }
  void Wake() { w32::SetEvent(wake_); }
  void SignalTimeout() { w32::SetEvent(timeout_); }
  // Waits (10 s real-time guard) until the slot carries the done bit.
  bool WaitDone(std::size_t slot) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(Status(slot) & paneforge::kRecordDone)) {
      if (std::chrono::steady_clock::now() > until) return false;
      w32::WaitForSingleObject(completion_, 5);
    }
    return true;
  }
  static bool Consumed(std::uint64_t status) { return (status & paneforge::kRecordConsumed) != 0; }

  static paneforge::RedirectionRecord Key(std::uint16_t makeCode, std::uint16_t flags, std::uint64_t id = 1) {
    paneforge::RedirectionRecord r{};
    r.id = id;
    r.status = paneforge::kRecordKeyboard;
    r.payload.keyboard.MakeCode = makeCode;
    r.payload.keyboard.Flags = flags;
    return r;
  }
  static paneforge::RedirectionRecord Mouse(std::int32_t dx, std::int32_t dy, std::uint16_t buttons = 0,
                                            std::uint16_t flags = 0, std::uint64_t id = 1) {
    paneforge::RedirectionRecord r{};
    r.id = id;
    r.status = paneforge::kRecordMouse;
    r.payload.mouse.Flags = flags;
    r.payload.mouse.ButtonFlags = buttons;
    r.payload.mouse.LastX = dx;
    r.payload.mouse.LastY = dy;
    return r;
  }

  // ---- What the client sent ----
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  std::vector<Call> CallsOf(w32::DWORD code) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.code == code) out.push_back(c);
    return out;
  }
  std::vector<paneforge::RedirectionRecord> Injected() const {
    std::vector<paneforge::RedirectionRecord> out;
    for (auto& c : CallsOf(paneforge::kDriverInjectRecord)) {
      paneforge::RedirectionRecord r{};
      if (c.input.size() == sizeof r) std::memcpy(&r, c.input.data(), sizeof r);
      out.push_back(r);
    }
    return out;
  }
  static std::uint32_t U32(const Call& c) {
    std::uint32_t v = 0;
    if (c.input.size() >= 4) std::memcpy(&v, c.input.data(), 4);
    return v;
  }
  w32::HANDLE WakeEvent() const { return wake_; }
  w32::HANDLE TimeoutEvent() const { return timeout_; }

 private:
  paneforge::RedirectionRecord* Slot(std::size_t i) const {
    return reinterpret_cast<paneforge::RedirectionRecord*>(queue_) + i;
  }

  w32::ctl::DeviceReply Serve(w32::DWORD code, const std::vector<std::uint8_t>& in, std::uint32_t outSize) {
    {
      std::lock_guard<std::mutex> g(m_);
      calls_.push_back({code, in});
      auto f = failures_.find(code);
      if (f != failures_.end()) return {f->second, 0, {}};
    }
    w32::ctl::DeviceReply reply;
    if (code == paneforge::kDriverGetVersion) {
      reply.output.resize(8);
      std::memcpy(reply.output.data(), &version_.first, 4);
      std::memcpy(reply.output.data() + 4, &version_.second, 4);
    } else if (code == paneforge::kDriverStartRedirection) {
      paneforge::RedirectionStartRequest req{};
      if (in.size() == sizeof req) std::memcpy(&req, in.data(), sizeof req);
      wake_ = reinterpret_cast<w32::HANDLE>(static_cast<std::uintptr_t>(req.wakeEvent));
      timeout_ = reinterpret_cast<w32::HANDLE>(static_cast<std::uintptr_t>(req.timeoutEvent));
      if (!queue_) queue_ = std::aligned_alloc(64, ((slots_ * 288 + 63) / 64) * 64);
      std::memset(queue_, 0, slots_ * 288);
      paneforge::RedirectionStartReply rep{reinterpret_cast<std::uintptr_t>(queue_), slots_ * 288,
                                           reinterpret_cast<std::uintptr_t>(completion_)};
      if (badQueue_) {
        rep.queueAddress = badQueue_->first;
        rep.queueSize = badQueue_->second;
        badQueue_.reset();
      }
      reply.output.resize(sizeof rep);
      std::memcpy(reply.output.data(), &rep, sizeof rep);
    }
    if (reply.output.size() > outSize) reply.output.resize(outSize);
    reply.information = reply.output.size();
    return reply;
  }

  std::size_t slots_;
  void* queue_ = nullptr;
  w32::HANDLE completion_ = nullptr;
  w32::HANDLE wake_ = nullptr;
  w32::HANDLE timeout_ = nullptr;
  std::pair<std::uint32_t, std::uint32_t> version_{1, 2};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> badQueue_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::map<w32::DWORD, w32::NTSTATUS> failures_;
};

}  // namespace testsupport
