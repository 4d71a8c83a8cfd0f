#include "w32/errors.h"
#include "w32/sim/handles.h"

namespace w32::sim {

// No pipe servers yet: as on Windows with no instance of the pipe.
std::shared_ptr<KernelObject> OpenPipe(std::u16string_view, DWORD, DWORD& lastError) {
  lastError = ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace w32::sim
