#include "internal/access_internal.h"

#include "w32/sim/proc.h"

namespace w32::sim::access {

namespace {

constexpr char kLocalServiceSid[] = "S-1-5-19";  // the account user-mode drivers run under
constexpr DWORD kMediumIntegrity = 0x2000;
constexpr DWORD kNoSession = 0xFFFFFFFFu;

// The virtual display's descriptor: SYSTEM and Administrators, and the interactive user, each at
// medium integrity or above (the mandatory label); the driver's own account for its textures.
bool Allowed(const TokenState& t) {
  if (t.integrity < kMediumIntegrity) return false;
  if (t.user == kLocalSystemSid || t.user == kLocalServiceSid) return true;
  if (t.elevated) return true;
  ConsoleState c = Console();
  return c.session != kNoSession && !c.user.empty() && t.session == c.session && t.user == c.user;
}

}  // namespace

bool CurrentProcessMayUseDisplayObjects() { return Allowed(CurrentToken()); }
bool ProcessMayUseDisplayObjects(DWORD pid) { return Allowed(ProcessToken(pid)); }
std::string CurrentUserSid() { return CurrentToken().user; }

}  // namespace w32::sim::access
