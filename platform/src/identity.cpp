#include "w32/sim/identity.h"

#include "internal/config.h"
#include "w32/sim/proc.h"

namespace w32::sim {

std::string CurrentUserSid() { return CurrentToken().user; }

std::string UserNameOfSid(const std::string& sid) {
  if (sid == kLocalSystemSid) return "SYSTEM";
  auto j = detail::RootConfig();
  if (auto it = j.find("users"); it != j.end() && it->is_array()) {
    for (const auto& u : *it)
      if (u.is_object() && u.value("sid", "") == sid) return u.value("name", kDefaultUserName);
  }
  return kDefaultUserName;
}

}  // namespace w32::sim
