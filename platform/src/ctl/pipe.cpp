#include "w32/ctl/pipe.h"

namespace w32::detail::pipes {
DWORD RefuseOrAcceptRemote(std::u16string_view name);
nlohmann::json InstanceDocument(std::u16string_view name);
std::vector<DWORD> ConnectionJournal(std::u16string_view name);
}  // namespace w32::detail::pipes

namespace w32::ctl {

nlohmann::json Pipes::instance(const std::u16string& name) { return detail::pipes::InstanceDocument(name); }
std::vector<DWORD> Pipes::connections(const std::u16string& name) { return detail::pipes::ConnectionJournal(name); }
DWORD Pipes::connectRemote(const std::u16string& name) { return detail::pipes::RefuseOrAcceptRemote(name); }

}  // namespace w32::ctl
