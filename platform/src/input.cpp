#include "w32/input.h"

#include <mutex>
#include <optional>

#include "internal/input_internal.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {
namespace {

struct State {
  std::mutex mutex;
  std::vector<ctl::input::Injected> journal;
  std::vector<ctl::input::MouseEvent> mouseEvents;
  std::size_t calls = 0;
  std::optional<std::pair<UINT, DWORD>> shortInsert;
};

State& S() {
  static State* s = new State();
  return *s;
}

}  // namespace

UINT SendInput(UINT cInputs, LPINPUT pInputs, int cbSize) {
  if (auto code = sim::Injected("SendInput", cInputs)) {
    SetLastError(*code);
    return 0;
  }
  if (cbSize != static_cast<int>(sizeof(INPUT)) || (cInputs > 0 && pInputs == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (UINT i = 0; i < cInputs; ++i) {
    if (pInputs[i].type > INPUT_HARDWARE) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  auto& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls;
  UINT limit = cInputs;
  std::optional<DWORD> error;
  if (s.shortInsert) {
    if (s.shortInsert->first < cInputs) {
      limit = s.shortInsert->first;
      error = s.shortInsert->second;
    }
    s.shortInsert.reset();
  }
  for (UINT i = 0; i < limit; ++i) s.journal.push_back({pInputs[i], s.calls});
  if (error) SetLastError(*error);
  return limit;
}

void mouse_event(DWORD dwFlags, DWORD dx, DWORD dy, DWORD dwData, ULONG_PTR dwExtraInfo) {
  POINT cursor{};
  GetCursorPos(&cursor);
  std::lock_guard<std::mutex> lock(S().mutex);
  S().mouseEvents.push_back({dwFlags, dx, dy, dwData, dwExtraInfo, cursor});
}

namespace detail::input {

std::vector<ctl::input::MouseEvent> MouseEvents() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().mouseEvents;
}

std::vector<ctl::input::Injected> Journal() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().journal;
}

std::size_t Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

void Clear() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().journal.clear();
  S().mouseEvents.clear();
  S().calls = 0;
  S().shortInsert.reset();
}

void SetShortInsert(UINT inserted, DWORD error) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().shortInsert = std::make_pair(inserted, error);
}

}  // namespace detail::input
}  // namespace w32
