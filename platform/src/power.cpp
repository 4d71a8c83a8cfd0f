#include "w32/power.h"

#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/power_internal.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {
namespace {

// A POWERBROADCAST_SETTING with four data bytes, kept alive while its message may be in a queue.
struct Packet {
  alignas(POWERBROADCAST_SETTING) unsigned char bytes[sizeof(POWERBROADCAST_SETTING) + 3];
};

struct Registration {
  HWND window = nullptr;
  GUID setting{};
  bool cancelled = false;
  bool waiting = false;  // the delayed answer's thread waits on the platform clock
  std::thread answer;    // only for a delayed answer
};

struct State {
  std::mutex mutex;
  CondVar changed;
  std::condition_variable answerReady;
  std::map<std::uintptr_t, std::shared_ptr<Registration>> registrations;
  std::uintptr_t next = 0x90E000;
  std::size_t registered = 0, unregistered = 0;
  std::chrono::nanoseconds delay{0};
  bool answer = true;
  DWORD lid = 1, display = 1, session = 1;
  // Packets handed to posted messages; released with the process (a few bytes per notification).
  std::list<Packet> packets;
  std::list<std::vector<std::uint64_t>> rawPackets;
  std::map<std::uintptr_t, HWND> suspendResume;
  std::map<HWND, DWORD> sessions;  // window -> flags
};

State& S() {
  static State* s = new State();
  return *s;
}

bool Known(const GUID& g) {
  return g == GUID_LIDSWITCH_STATE_CHANGE || g == GUID_CONSOLE_DISPLAY_STATE || g == GUID_SESSION_DISPLAY_STATUS;
}

DWORD ValueLocked(const State& s, const GUID& g) {
  if (g == GUID_LIDSWITCH_STATE_CHANGE) return s.lid;
  if (g == GUID_CONSOLE_DISPLAY_STATE) return s.display;
  return s.session;
}

LPARAM PacketLocked(State& s, const GUID& setting, DWORD value) {
  Packet& p = s.packets.emplace_back();
  auto* b = reinterpret_cast<POWERBROADCAST_SETTING*>(p.bytes);
  b->PowerSetting = setting;
  b->DataLength = sizeof(DWORD);
  std::memcpy(b->Data, &value, sizeof value);
  return reinterpret_cast<LPARAM>(b);
}

}  // namespace

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE hRecipient, const GUID* PowerSettingGuid, DWORD Flags) {
  if (auto code = sim::Injected("RegisterPowerSettingNotification", hRecipient)) {
    SetLastError(*code);
    return nullptr;
  }
  HWND window = reinterpret_cast<HWND>(hRecipient);
  if (PowerSettingGuid == nullptr || Flags != DEVICE_NOTIFY_WINDOW_HANDLE || !IsWindow(window)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& s = S();
  auto reg = std::make_shared<Registration>();
  reg->window = window;
  reg->setting = *PowerSettingGuid;
  std::uintptr_t id;
  LPARAM now = 0;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    id = s.next;
    s.next += 4;
    s.registrations.emplace(id, reg);
    ++s.registered;
    if (s.answer && Known(reg->setting)) {
      if (s.delay.count() <= 0) {
        now = PacketLocked(s, reg->setting, ValueLocked(s, reg->setting));
      } else {
        const auto due = steady_clock::now() + s.delay;
        reg->answer = std::thread([reg, due] {
          auto& st = S();
          std::unique_lock<std::mutex> lock(st.mutex);
          reg->waiting = true;
          st.answerReady.notify_all();
          // The lock is released only once this thread waits, so the registration returns with
          // the answer's deadline already on the clock.
          st.changed.wait_until(lock, due, [&] { return reg->cancelled; });
          if (reg->cancelled) return;
          const LPARAM packet = PacketLocked(st, reg->setting, ValueLocked(st, reg->setting));
          lock.unlock();
          PostMessageW(reg->window, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, packet);
        });
        s.answerReady.wait(lock, [&] { return reg->waiting; });
      }
    }
  }
  // The answer comes during the call, as Windows sends it before returning.
  if (now != 0) SendMessageW(window, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, now);
  return reinterpret_cast<HPOWERNOTIFY>(id);
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY Handle) {
  auto& s = S();
  std::shared_ptr<Registration> reg;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.registrations.find(reinterpret_cast<std::uintptr_t>(Handle));
    if (it == s.registrations.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    reg = it->second;
    s.registrations.erase(it);
    ++s.unregistered;
    reg->cancelled = true;
  }
  s.changed.notify_all();
  if (reg->answer.joinable()) reg->answer.join();
  return TRUE;
}

HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE hRecipient, DWORD Flags) {
  if (auto code = sim::Injected("RegisterSuspendResumeNotification", hRecipient)) {
    SetLastError(*code);
    return nullptr;
  }
  HWND window = reinterpret_cast<HWND>(hRecipient);
  if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE || !IsWindow(window)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::uintptr_t id = s.next;
  s.next += 4;
  s.suspendResume.emplace(id, window);
  return reinterpret_cast<HPOWERNOTIFY>(id);
}

BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY Handle) {
  auto& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.suspendResume.erase(reinterpret_cast<std::uintptr_t>(Handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags) {
  if (auto code = sim::Injected("WTSRegisterSessionNotification", hWnd)) {
    SetLastError(*code);
    return FALSE;
  }
  if (!IsWindow(hWnd) || dwFlags > NOTIFY_FOR_ALL_SESSIONS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  S().sessions[hWnd] = dwFlags;
  return TRUE;
}

BOOL WTSUnRegisterSessionNotification(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().sessions.erase(hWnd) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

namespace detail::power {

void DeliverRecord(const GUID& setting, const std::vector<unsigned char>& data) {
  auto& s = S();
  std::vector<std::pair<HWND, LPARAM>> deliveries;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [id, reg] : s.registrations) {
      if (reg->setting != setting) continue;
      const std::size_t bytes = offsetof(POWERBROADCAST_SETTING, Data) + std::max<std::size_t>(data.size(), 1);
      auto& storage = s.rawPackets.emplace_back((bytes + 7) / 8, 0);
      auto* b = reinterpret_cast<POWERBROADCAST_SETTING*>(storage.data());
      b->PowerSetting = setting;
      b->DataLength = static_cast<DWORD>(data.size());
      if (!data.empty()) std::memcpy(b->Data, data.data(), data.size());
      deliveries.emplace_back(reg->window, reinterpret_cast<LPARAM>(b));
    }
  }
  for (auto& [window, packet] : deliveries) PostMessageW(window, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, packet);
}

void PowerEvent(WPARAM code) {
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    for (auto& [id, w] : S().suspendResume) windows.push_back(w);
  }
  for (HWND w : windows) PostMessageW(w, WM_POWERBROADCAST, code, 0);
}

void SessionEvent(WPARAM code) {
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    for (auto& [w, flags] : S().sessions) windows.push_back(w);
  }
  for (HWND w : windows) PostMessageW(w, WM_WTSSESSION_CHANGE, code, 1);
}

std::size_t ActiveSuspendResume() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().suspendResume.size();
}

std::size_t ActiveSessions() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().sessions.size();
}

void SetValue(const GUID& setting, DWORD value) {
  auto& s = S();
  std::vector<std::pair<HWND, LPARAM>> deliveries;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (setting == GUID_LIDSWITCH_STATE_CHANGE) s.lid = value;
    else if (setting == GUID_CONSOLE_DISPLAY_STATE) s.display = value;
    else s.session = value;
    for (auto& [id, reg] : s.registrations) {
      if (reg->setting == setting) deliveries.emplace_back(reg->window, PacketLocked(s, setting, value));
    }
  }
  for (auto& [window, packet] : deliveries) PostMessageW(window, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, packet);
}

void SetAnswerDelay(std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().delay = delay;
}

void SetAnswer(bool answer) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().answer = answer;
}

void Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto& s = S();
  s.delay = {};
  s.answer = true;
  s.lid = s.display = s.session = 1;
  s.registered = s.unregistered = 0;
}

std::size_t Registrations() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().registered;
}

std::size_t Unregistrations() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().unregistered;
}

std::size_t Active() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().registrations.size();
}

}  // namespace detail::power
}  // namespace w32
