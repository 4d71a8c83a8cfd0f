#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "w32/sim/root.h"
#include "testsupport/sim_root.h"

namespace {

TEST(SharedJson, WritesAreSeenByAnotherProcessAndBumpTheGeneration) {
  testsupport::ScopedSimRoot root;
  w32::sim::SharedJson doc("registry/test.json");
  EXPECT_EQ(doc.Generation(), 0u);
  doc.Update([](nlohmann::json& j) { j["value"] = 1; });
  EXPECT_EQ(doc.Generation(), 1u);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    w32::sim::SharedJson other("registry/test.json");
    other.Update([](nlohmann::json& j) { j["value"] = j["value"].get<int>() + 41; });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  nlohmann::json seen = doc.Read();
  EXPECT_EQ(seen["value"], 42);
  EXPECT_EQ(seen["generation"], 2);
}

// A thread follows the root while the test process changes it and other variables: no change
// overlaps the thread's scan of the environment (the ThreadSanitizer build checks).
TEST(SimRoot, AThreadFollowsTheRootWhileTheEnvironmentChanges) {
  // Every root named below lies inside this one, so whatever the follower creates goes with it.
  testsupport::ScopedSimRoot outer;
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::thread follower([&] {
    while (!stop.load()) {
      const std::string root = w32::sim::Root().string();
      EXPECT_FALSE(root.empty());
      looks.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::filesystem::path root = outer.path() / ("sub-" + std::to_string(i));
    w32::sim::SetEnvironment("W32SIM_ROOT", root.c_str());
    EXPECT_EQ(w32::sim::Root(), root);
    // Variables added and removed move the environment array under the follower.
    const std::string name = "W32SIM_ROOT_TEST_" + std::to_string(i);
    w32::sim::SetEnvironment(name.c_str(), "x");
    w32::sim::SetEnvironment(name.c_str(), nullptr);
  }
  while (looks.load() < 10) std::this_thread::yield();
  stop = true;
  follower.join();
  w32::sim::SetEnvironment("W32SIM_ROOT", outer.path().c_str());
}

}  // namespace
