#include "testsupport/sim_root.h"

#include "w32/ctl/process.h"
#include "w32/sim/root.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace testsupport {

ScopedSimRoot::ScopedSimRoot() {
  static std::atomic<int> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path() / "w32sim-tests";
  path_ = base / (std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_);
  if (const char* old = std::getenv("W32SIM_ROOT")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  w32::sim::SetEnvironment("W32SIM_ROOT", path_.c_str());
}

ScopedSimRoot::~ScopedSimRoot() {
  // The programs the test started here end with the root, however the test left.
  w32::ctl::Processes::endAll();
  if (hadPrevious_) {
    w32::sim::SetEnvironment("W32SIM_ROOT", previous_.c_str());
  } else {
    w32::sim::SetEnvironment("W32SIM_ROOT", nullptr);
  }
  w32::sim::RemoveRoot(path_);
}

}  // namespace testsupport
