#include "w32/seh.h"

namespace w32 {
namespace {

// Not derived from std::exception, so no catch of standard exceptions stops it on the way.
struct StructuredException {
  DWORD code;
};

}  // namespace

void RaiseException(DWORD code, DWORD, DWORD, const ULONG_PTR*) { throw StructuredException{code}; }

DWORD TrySeh(const std::function<void()>& body) {
  try {
    body();
  } catch (const StructuredException& e) {
    return e.code;
  }
  return 0;
}

}  // namespace w32
