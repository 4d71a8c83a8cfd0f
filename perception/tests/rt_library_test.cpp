// The perception manager's life through the shared library's exports, as the client drives it.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvane/perception.h"

namespace fs = std::filesystem;

namespace {

fs::path LibraryPath() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "bin" / "libquorvane-perception-unity.so";
}

template <typename F>
F Sym(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

TEST(PerceptionLibrary, ManagerLifecycleThroughTheExports) {
  const auto path = LibraryPath();
  if (!fs::exists(path)) GTEST_SKIP() << "library not built: " << path;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = Sym<PerceptionManagerHandle* (*)()>(lib, "create_perception_manager");
  auto init = Sym<int32_t (*)(PerceptionManagerHandle*, const char*)>(lib, "initialize_perception_manager");
  auto start = Sym<int32_t (*)(PerceptionManagerHandle*)>(lib, "start_perception_manager");
  auto stop = Sym<int32_t (*)(PerceptionManagerHandle*)>(lib, "stop_perception_manager");
  auto destroy = Sym<void (*)(PerceptionManagerHandle*)>(lib, "free_perception_manager");
  auto monotonic = Sym<int64_t (*)()>(lib, "get_clock_monotonic_ns");
  auto toBoot = Sym<int64_t (*)()>(lib, "get_monotonic_to_bootime_clock_diff");
  auto toSystem = Sym<int64_t (*)()>(lib, "get_system_to_monotonic_clock_diff");
  ASSERT_TRUE(create && init && start && stop && destroy && monotonic && toBoot && toSystem);

  const fs::path session = fs::temp_directory_path() / ("perrt-library-" + std::to_string(::getpid())) / "session";
  const std::string document = "session_path: \"Z:" + session.string() +
                               "\"\n"
                               "cv_pipelines:\n"
                               "  default_pipeline: {cv_pipeline_id: lib, skip_frame_heuristic: true}\n"
                               "metrics_collector: {metrics_to_console_enabled: false}\n";
  PerceptionManagerHandle* manager = create();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(init(manager, document.c_str()), 0);
  EXPECT_TRUE(fs::exists(session / "perception.log"));
  EXPECT_TRUE(fs::exists(session / "perception_config.yaml"));
  EXPECT_TRUE(fs::is_directory(session / "perception_kpi"));
  EXPECT_EQ(start(manager), 0);
  EXPECT_EQ(stop(manager), 0);
  EXPECT_EQ(start(manager), 0);
  destroy(manager);
  destroy(nullptr);

  const int64_t a = monotonic();
  EXPECT_GE(monotonic(), a);
  EXPECT_GE(toBoot(), 0);
  EXPECT_LT(toSystem(), 0);  // monotonic minus the time since 1970
  // Left loaded, as the client leaves it until the process ends (the logger outlives
  // everything on purpose).
}

}  // namespace
