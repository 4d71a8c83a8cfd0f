#include "w32/ctl/files.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "../internal/config.h"
#include "../internal/files_internal.h"
#include "../internal/security_internal.h"
#include "w32/ctl/inject.h"
#include "w32/errors.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32::detail {
void ClearEnvironmentOverrides();
}

namespace w32::ctl {

void Environment::clearProcessOverrides() { detail::ClearEnvironmentOverrides(); }

void Files::journalPaths(bool on) { detail::SetPathJournal(on); }
std::vector<std::u16string> Files::journaledPaths() { return detail::JournaledPaths(); }
int Files::liveFindHandles() { return detail::LiveFindHandles(); }

void Files::mapDrive(char letter, const std::filesystem::path& native) {
  char up = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  std::filesystem::create_directories(native);
  detail::UpdateRootConfig([&](nlohmann::json& j) { j["drives"][std::string(1, up)] = native.string(); });
}

void Files::mapKnownFolder(const GUID& id, std::u16string_view windowsPath) {
  detail::UpdateRootConfig([&](nlohmann::json& j) { j["knownFolders"][detail::GuidText(id)] = ToUtf8(windowsPath); });
}

std::uint64_t Files::failKnownFolder(const GUID& id, HRESULT hr) {
  Fault f;
  f.call = "SHGetKnownFolderPath";
  f.code = static_cast<DWORD>(hr);
  f.match = ArgEquals(0, detail::GuidText(id));
  return Inject::arm(std::move(f));
}

void Files::setCreationTime(std::u16string_view windowsPath, FILETIME created) {
  auto native = detail::MapPath(windowsPath).native;
  auto rel = native.lexically_normal().lexically_relative(sim::Root().lexically_normal()).string();
  if (rel.empty() || rel.rfind("..", 0) == 0) throw std::invalid_argument("path is outside the sim root");
  std::uint64_t v = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  sim::SharedJson("fs-meta.json").Update([&](nlohmann::json& j) { j["created"][rel] = v; });
}

std::string Files::securityOf(std::u16string_view windowsPath) {
  return detail::StoredSecurity(detail::MapPath(windowsPath).native).value_or("");
}

void Files::setSecurity(std::u16string_view windowsPath, std::string_view sddl) {
  auto d = detail::ParseDaclSddl(sddl);
  if (!d) throw std::invalid_argument("not a supported SDDL text");
  auto native = detail::MapPath(windowsPath).native;
  if (!std::filesystem::exists(native)) throw std::invalid_argument("no such file or folder");
  detail::StoreSecurity(native, detail::DaclToSddl(*d));
}

void Files::markInUse(std::u16string_view windowsPath, bool inUse) {
  detail::SetInUse(detail::MapPath(windowsPath).native, inUse);
}

std::uint64_t Files::failPath(std::string_view op, std::string_view pathPart, DWORD code) {
  struct OpCall {
    std::string_view op;
    const char* call;
    std::size_t arg;
  };
  static constexpr OpCall kOps[] = {
      {"open", "CreateFileW", 0},        {"read", "ReadFile", 0},          {"write", "WriteFile", 0},
      {"close", "CloseHandle", 1},       {"rename", "MoveFileExW", 0},     {"delete", "DeleteFileW", 0},
      {"copy", "CopyFileW", 0},          {"mkdir", "CreateDirectoryW", 0}, {"rmdir", "RemoveDirectoryW", 0},
      {"attributes", "GetFileAttributesW", 0}, {"find", "FindFirstFileW", 0},
  };
  for (const auto& o : kOps)
    if (o.op == op) {
      Fault f;
      f.call = o.call;
      f.code = code;
      f.match = ArgContains(o.arg, std::string(pathPart));
      return Inject::arm(std::move(f));
    }
  throw std::invalid_argument("unknown file operation: " + std::string(op));
}

std::uint64_t Files::diskFullAfter(std::string_view pathPart, std::uint64_t bytes) {
  Fault f;
  f.call = "WriteFile";
  f.code = ERROR_DISK_FULL;
  // The matcher runs under the injection lock, so the room left needs no lock of its own.
  auto room = std::make_shared<std::uint64_t>(bytes);
  f.match = [under = ArgContains(0, std::string(pathPart)), room](const std::vector<std::string>& args) {
    if (args.size() < 2 || !under(args)) return false;
    const std::uint64_t size = std::stoull(args[1]);
    if (size > *room) return true;
    *room -= size;
    return false;
  };
  return Inject::arm(std::move(f));
}

void Environment::setMachineVariable(std::string_view name, std::string_view value) {
  std::string n(name);
  std::string upper;
  for (char c : n) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  detail::UpdateRootConfig([&](nlohmann::json& j) {
    if (upper == "PATH")
      j["path"] = std::string(value);
    else if (upper == "PATHEXT")
      j["pathext"] = std::string(value);
    else
      j["environment"][n] = std::string(value);
  });
}

std::vector<std::string> Files::debugOutput() { return detail::TakeDebugOutput(); }
std::vector<std::string> Files::debugOutputOf(DWORD pid) { return detail::DebugOutputOf(pid); }

void Environment::nameUser(std::string_view sid, std::string_view name) {
  detail::UpdateRootConfig([&](nlohmann::json& j) {
    auto& users = j["users"];
    if (!users.is_array()) users = nlohmann::json::array();
    for (auto& u : users)
      if (u.is_object() && u.value("sid", "") == sid) {
        u["name"] = std::string(name);
        return;
      }
    users.push_back({{"sid", std::string(sid)}, {"name", std::string(name)}});
  });
}

}  // namespace w32::ctl
