#include "w32/ctl/service.h"

#include <thread>

#include "w32/sim/root.h"

namespace w32::detail::services {
sim::SharedJson& Database();
std::string KeyOf(std::u16string_view name);
DWORD Start(const std::string& key);
DWORD Deliver(const std::string& key, DWORD control);
DWORD StateOf(const nlohmann::json& entry);
}  // namespace w32::detail::services

namespace w32::ctl {

using namespace detail::services;

nlohmann::json Services::service(const std::u16string& name) {
  auto services = Database().Read().value("services", nlohmann::json::object());
  auto it = services.find(KeyOf(name));
  if (it == services.end()) return nullptr;
  return *it;
}

DWORD Services::start(const std::u16string& name) { return Start(KeyOf(name)); }

DWORD Services::control(const std::u16string& name, DWORD code) { return Deliver(KeyOf(name), code); }

bool Services::waitForState(const std::u16string& name, DWORD state, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    auto e = service(name);
    if (!e.is_null() && StateOf(e) == state) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<SERVICE_STATUS> Services::history(const std::u16string& name) {
  std::vector<SERVICE_STATUS> out;
  auto e = service(name);
  if (e.is_null()) return out;
  for (const auto& h : e.value("history", nlohmann::json::array())) {
    SERVICE_STATUS s{};
    s.dwServiceType = e.value("type", 0u);
    s.dwCurrentState = h.value("state", 0u);
    s.dwControlsAccepted = h.value("controls", 0u);
    s.dwWin32ExitCode = h.value("win32ExitCode", 0u);
    s.dwServiceSpecificExitCode = h.value("serviceExitCode", 0u);
    s.dwCheckPoint = h.value("checkpoint", 0u);
    s.dwWaitHint = h.value("waitHint", 0u);
    out.push_back(s);
  }
  return out;
}

}  // namespace w32::ctl
