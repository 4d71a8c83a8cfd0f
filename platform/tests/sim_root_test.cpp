#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "w32/sim/root.h"
#include "w32/sim/write_file.h"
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

// A document whose write fails keeps what it held: the update throws and the file on disk, and
// what every process reads, stays the last good one.
TEST(SharedJson, AFailedWriteKeepsTheLastGoodDocument) {
  testsupport::ScopedSimRoot root;
  w32::sim::SharedJson doc("registry/kept.json");
  doc.Update([](nlohmann::json& j) { j["value"] = 1; });
  // The writer's temporary name is taken by a folder, so the write cannot happen.
  std::filesystem::path temp = doc.Path();
  temp += ".tmp." + std::to_string(::getpid());
  std::filesystem::create_directories(temp / "blocker");
  EXPECT_THROW(doc.Update([](nlohmann::json& j) { j["value"] = 2; }), std::runtime_error);
  std::ifstream in(doc.Path());
  std::stringstream text;
  text << in.rdbuf();
  const auto onDisk = nlohmann::json::parse(text.str());
  EXPECT_EQ(onDisk["value"], 1);
  EXPECT_EQ(onDisk["generation"], 1);
  EXPECT_EQ(w32::sim::SharedJson("registry/kept.json").Read()["value"], 1);

  std::filesystem::remove_all(temp);
  doc.Update([](nlohmann::json& j) { j["value"] = 3; });
  EXPECT_EQ(doc.Read()["value"], 3);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(WriteFileWhole, ReplacesWholeOrLeavesTheOldFile) {
  testsupport::ScopedSimRoot root;
  const auto path = root.path() / "report.json";
  ASSERT_TRUE(w32::sim::WriteFileWhole(path, "first"));
  ASSERT_TRUE(w32::sim::WriteFileWhole(path, "second, longer"));
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), "second, longer");
  // A folder that does not exist, and a target that is a folder: false, nothing left behind.
  EXPECT_FALSE(w32::sim::WriteFileWhole(root.path() / "missing" / "report.json", "x"));
  std::filesystem::create_directories(root.path() / "folder" / "inside");
  EXPECT_FALSE(w32::sim::WriteFileWhole(root.path() / "folder", "x"));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "folder" / "inside"));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) files += e.is_regular_file();
  EXPECT_EQ(read(), "second, longer");
  EXPECT_EQ(files, 1u);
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
