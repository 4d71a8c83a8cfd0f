#include "w32/ctl/input.h"

#include "../internal/input_internal.h"
#include "../internal/winevent_internal.h"

namespace w32::ctl::input {

std::vector<Injected> InjectedInputs() { return detail::input::Journal(); }
std::vector<Delivered> DeliveredInputs() { return detail::input::Delivered(); }
std::size_t SendInputCalls() { return detail::input::Calls(); }
void ClearJournal() { detail::input::Clear(); }
void ShortInsertNext(UINT inserted, DWORD error) { detail::input::SetShortInsert(inserted, error); }
std::vector<MouseEvent> MouseEvents() { return detail::input::MouseEvents(); }
bool UserKey(DWORD vk, DWORD scan, bool down, bool extended) { return detail::input::UserKey(vk, scan, down, extended); }
void UserMouse(const RAWMOUSE& raw) { detail::input::UserMouse(raw); }
void SetHookTimeout(std::chrono::milliseconds timeout) { detail::input::SetHookTimeout(timeout); }
std::size_t HookCount(int idHook) { return detail::input::HookCount(idHook); }
std::optional<HWND> RawInputTarget() { return detail::input::RawInputTarget(); }
void MisreportNextRawInput(UINT bytes) { detail::input::MisreportNextRawInput(bytes); }
void SwitchDesktop(bool secure) { detail::input::SwitchDesktop(secure); }
bool SecureDesktop() { return detail::input::SecureDesktop(); }
std::size_t OpenDesktops() { return detail::input::OpenDesktops(); }
void SetKeyDown(DWORD vk, bool down) { detail::input::SetKeyDown(vk, down); }
std::vector<DWORD> KeysDown() { return detail::input::KeysDown(); }
int CursorCount() { return detail::input::CursorCount(); }
void SetCursorCount(int count) { detail::input::SetCursorCount(count); }
void RaiseWinEvent(DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD eventThread) {
  detail::winevent::Raise(event, hwnd, idObject, idChild, eventThread);
}

}  // namespace w32::ctl::input
