#include "w32/ctl/stub.h"

#include <cctype>

#include "w32/files.h"
#include "w32/sim/root.h"

namespace w32::ctl {

namespace fs = std::filesystem;

fs::path Stub::binary() { return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "w32stub"; }

void Stub::install(const std::u16string& windowsPath, const nlohmann::json& script) {
  const fs::path native = NativePath(windowsPath);
  fs::create_directories(native.parent_path());
  fs::remove(native);
  fs::create_symlink(binary(), native);
  std::string file = native.filename().string();
  for (auto& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  sim::SharedJson("ctl/" + file + ".json").Update([&](nlohmann::json& j) { j = script; });
}

nlohmann::json Stub::record(DWORD pid) { return sim::SharedJson("stub/" + std::to_string(pid) + ".json").Read(); }

}  // namespace w32::ctl
