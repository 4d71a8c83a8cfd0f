#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "quorvane/perception.h"
#include "thread_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/temp_dir.h"
#include "unity/perception_manager.h"
#include "w32/sim/root.h"

namespace fs = std::filesystem;
using Ombrivance::ProcessingPipeline::CVPipelineProvider;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path Root() {
  static const testsupport::TempDir root("perrt-manager");
  return root.path();
}

std::string Document(const std::string& sessionPath) {
  return "session_path: \"" + sessionPath +
         "\"\n"
         "cv_pipelines:\n"
         "  default_pipeline:\n"
         "    cv_pipeline_id: main\n"
         "    skip_frame_heuristic: true\n"
         "    processing_queue_size: 1\n"
         "    sync_config:\n"
         "      max_queue_size: 5\n"
         "      max_time_diff_ns: 5000000\n"
         "metrics_collector:\n"
         "  collect_interval_sec: 1\n"
         "  metrics_to_console_enabled: false\n"
         "  android_tag: perception-metrics\n"
         "  file_sink:\n"
         "    metrics_to_file_enabled: false\n"
         "    metrics_file_path: \"Z:/secret/metrics.csv\"\n"
         "extra:\n"
         "  nested:\n"
         "    session_path: \"Z:/nested/secret\"\n"
         "  answers: ['yes', \"on\", '012', '0x1F', plain]\n"
         "  flag: on\n";
}

TEST(PerceptionManagerExports, NullHandlesFail) {
  testsupport::PerceptionLogCapture log;
  EXPECT_EQ(initialize_perception_manager(nullptr, "session_path: x"), 1);
  EXPECT_EQ(start_perception_manager(nullptr), 1);
  EXPECT_EQ(stop_perception_manager(nullptr), 1);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  free_perception_manager(nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[info] ==> Freeing perception manager instance"});
  auto* manager = create_perception_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(initialize_perception_manager(manager, nullptr), 1);
  free_perception_manager(manager);
}

TEST(PerceptionManagerExports, RefusedDocumentsWriteNothing) {
  testsupport::PerceptionLogCapture log;
  const fs::path session = Root() / "empty";
  auto* manager = create_perception_manager();
  EXPECT_EQ(initialize_perception_manager(manager, Document("").c_str()), 1);
  EXPECT_TRUE(log.containsSubstring("[error] ===> Session path is empty!"));
  EXPECT_EQ(initialize_perception_manager(manager, "session_path: [unclosed\n  - : :"), 1);
  EXPECT_EQ(initialize_perception_manager(manager, "session_path: only"), 1);  // sections missing
  EXPECT_FALSE(fs::exists(session));
  free_perception_manager(manager);
}

// A session path is a Windows path: text that is not UTF-8 names no folder, on the host or on the
// machine, and the export reports why.
TEST(PerceptionManagerExports, ASessionPathThatIsNotUtf8MakesNoFolder) {
  testsupport::PerceptionLogCapture log;
  const std::string replacement = "\xef\xbf\xbd";
  auto madeOfIt = [&](const fs::path& folder, bool deep) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().find(replacement) != std::string::npos) return true;
      if (!deep) it.disable_recursion_pending();
    }
    return false;
  };
  auto* manager = create_perception_manager();
  EXPECT_EQ(initialize_perception_manager(manager, Document("\xff\xfe").c_str()), 1);
  EXPECT_EQ(initialize_perception_manager(manager, Document("Z:" + (Root() / "caf\xc3").string()).c_str()), 1);
  EXPECT_EQ(log.count("[error] initialize_perception_manager failed: No mapping for the Unicode character exists in "
                      "the target multi-byte code page."),
            2u)
      << log.dump();
  EXPECT_FALSE(madeOfIt(fs::current_path(), false));
  EXPECT_FALSE(madeOfIt(Root(), true));
  EXPECT_FALSE(madeOfIt(w32::sim::Root() / "fs", true));
  free_perception_manager(manager);
}

TEST(PerceptionManagerExports, InitializeStartStopFree) {
  testsupport::PerceptionLogCapture log;
  const fs::path session = Root() / "Session 1";
  const std::string sessionPath = "Z:" + session.string();
  auto* manager = create_perception_manager();
  ASSERT_EQ(initialize_perception_manager(manager, Document(sessionPath).c_str()), 0) << log.dump();

  EXPECT_TRUE(fs::is_directory(session / "perception_kpi"));
  Ombrivance::Logger::GetInstance().Flush();
  EXPECT_NE(ReadFile(session / "perception.log").find(std::string("version: ") + get_version()), std::string::npos);
  const std::string saved = ReadFile(session / "perception_config.yaml");
  EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(session.string()), std::string::npos) << saved;
  const YAML::Node savedDoc = YAML::Load(saved);
  EXPECT_EQ(savedDoc["session_path"].as<std::string>(), "****");
  EXPECT_EQ(savedDoc["metrics_collector"]["file_sink"]["metrics_file_path"].as<std::string>(), "****");
  EXPECT_EQ(savedDoc["extra"]["nested"]["session_path"].as<std::string>(), "****");
  EXPECT_EQ(savedDoc["cv_pipelines"]["default_pipeline"]["cv_pipeline_id"].as<std::string>(), "main");
  // The client's strings stay strings for a YAML 1.1 reader; its plain boolean stays plain.
  EXPECT_NE(saved.find("answers: [\"yes\", \"on\", \"012\", \"0x1F\", plain]"), std::string::npos) << saved;
  EXPECT_NE(saved.find("flag: on"), std::string::npos) << saved;

  auto pipeline = CVPipelineProvider::GetInstance().GetCVPipeline(CVPipelineProvider::PipelineTypes::kDefaultPipeline);
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->GetConfig().cv_pipeline_id, "main");

  EXPECT_EQ(initialize_perception_manager(manager, Document(sessionPath).c_str()), 1);
  EXPECT_TRUE(log.containsSubstring("[error] ===> Perception already initialized!"));

  EXPECT_EQ(start_perception_manager(manager), 0);
  EXPECT_TRUE(log.containsInOrder({"[info] ===> Perception manager is starting", "[info] Started metrics collector",
                           "[info] DataCollectionService started"}));
  EXPECT_EQ(initialize_perception_manager(manager, Document(sessionPath).c_str()), 1);
  EXPECT_TRUE(log.containsSubstring("[error] ===> Perception already running!"));

  // A subscriber starts the default pipeline; the manager's stop stops it.
  pipeline->RegisterToCVData([](const auto&) {}, 1);
  EXPECT_TRUE(pipeline->IsRunning());
  EXPECT_EQ(stop_perception_manager(manager), 0);
  EXPECT_FALSE(pipeline->IsRunning());
  EXPECT_TRUE(log.containsInOrder({"[info] Stopped metrics collector", "[info] CV pipeline stopped.", "[info] DataCollectionService shutdown"}));
  EXPECT_EQ(stop_perception_manager(manager), 0);  // not running: nothing happens

  EXPECT_EQ(start_perception_manager(manager), 0);
  pipeline.reset();
  free_perception_manager(manager);  // stops first
  EXPECT_TRUE(log.containsInOrder({"[info] ==> Freeing perception manager instance", "[info] Stopped metrics collector"}));
}

// Two client threads starting and stopping one manager: every interleaving ends stopped or
// running, never with a second collector thread over the first.
TEST(PerceptionManagerExports, StartAndStopFromTwoThreads) {
  testsupport::PerceptionLogCapture log;
  const fs::path session = Root() / "Concurrent";
  auto* manager = create_perception_manager();
  ASSERT_EQ(initialize_perception_manager(manager, Document("Z:" + session.string()).c_str()), 0) << log.dump();
  std::atomic<int> failures{0};
  auto cycle = [&] {
    for (int i = 0; i < 1000; ++i) {
      if (start_perception_manager(manager) != 0) failures.fetch_add(1);
      if (stop_perception_manager(manager) != 0) failures.fetch_add(1);
    }
  };
  std::thread a(cycle), b(cycle);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stop_perception_manager(manager), 0);
  EXPECT_FALSE(reinterpret_cast<Ombrivance::Perception::PerceptionManager*>(manager)->IsRunning());
  free_perception_manager(manager);
}

TEST(PerceptionManager, ComponentVersions) {
  testsupport::PerceptionLogCapture log;
  Ombrivance::Perception::PerceptionManager manager;
  EXPECT_EQ(manager.GetComponentVersion(Ombrivance::Perception::PerceptionComponent::kYOLOModel), "");
  EXPECT_EQ(manager.GetComponentVersion(static_cast<Ombrivance::Perception::PerceptionComponent>(9)), "");
  EXPECT_TRUE(log.containsSubstring("[critical] No version for component  was registered!"));
  EXPECT_EQ(manager.GetBuildVersion(), get_version());
}

}  // namespace
