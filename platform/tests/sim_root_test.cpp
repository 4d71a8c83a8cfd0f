#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
