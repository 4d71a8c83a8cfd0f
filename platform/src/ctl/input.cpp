#include "w32/ctl/input.h"

#include "../internal/input_internal.h"

namespace w32::ctl::input {

std::vector<Injected> InjectedInputs() { return detail::input::Journal(); }
std::size_t SendInputCalls() { return detail::input::Calls(); }
void ClearJournal() { detail::input::Clear(); }
void ShortInsertNext(UINT inserted, DWORD error) { detail::input::SetShortInsert(inserted, error); }
std::vector<MouseEvent> MouseEvents() { return detail::input::MouseEvents(); }

}  // namespace w32::ctl::input
