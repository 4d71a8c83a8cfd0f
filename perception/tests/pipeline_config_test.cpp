#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/cv_pipeline/impl/serialization.h"
#include "unity/perception_manager_serialization.h"
#include "testsupport/perception_log_capture.h"

using Ombrivance::Perception::PerceptionManagerConfig;
using Ombrivance::ProcessingPipeline::CVPipelineConfig;
using Ombrivance::ProcessingPipeline::PipelineTypes;

namespace {

class PipelineConfigTest : public ::testing::Test {
 protected:
  std::vector<std::string> Warnings() const { return log_.linesContaining("[warning] "); }
  static PerceptionManagerConfig Decode(const std::string& pipelineEntry, const std::string& rest = "") {
    const std::string doc = "session_path: /s\ncv_pipelines:\n  default_pipeline:\n" + pipelineEntry +
                            "metrics_collector: {collect_interval_sec: 3, metrics_to_console_enabled: false, "
                            "android_tag: t}\n" + rest;
    return YAML::Load(doc).as<PerceptionManagerConfig>();
  }
  testsupport::PerceptionLogCapture log_;
};

}  // namespace

TEST_F(PipelineConfigTest, FullDocument) {
  const auto config = YAML::Load(R"(
session_path: C:/session
cv_pipelines:
  default_pipeline:
    skip_frame_heuristic: false
    cv_pipeline_id: main
    processing_queue_size: 4
    sync_config: {max_queue_size: 7, max_time_diff_ns: 9000000000}
metrics_collector:
  collect_interval_sec: 2
  metrics_to_console_enabled: false
  android_tag: tag
  file_sink: {metrics_to_file_enabled: true, metrics_file_path: m.csv}
)").as<PerceptionManagerConfig>();
  EXPECT_EQ(config.session_path, "C:/session");
  ASSERT_EQ(config.cv_pipelines.count(PipelineTypes::kDefaultPipeline), 1u);
  const CVPipelineConfig& p = config.cv_pipelines.at(PipelineTypes::kDefaultPipeline);
  EXPECT_FALSE(p.skip_frame_heuristic);
  EXPECT_EQ(p.cv_pipeline_id, "main");
  EXPECT_EQ(p.processing_queue_size, 4u);
  EXPECT_EQ(p.sync_config.max_queue_size, 7);
  EXPECT_EQ(p.sync_config.max_time_diff_ns, 9000000000);
  EXPECT_EQ(config.metrics_collector.collect_interval_sec, 2u);
  EXPECT_FALSE(config.metrics_collector.metrics_to_console_enabled);
  EXPECT_EQ(config.metrics_collector.android_tag, "tag");
  EXPECT_TRUE(config.metrics_collector.metrics_to_file_enabled);
  EXPECT_EQ(config.metrics_collector.metrics_file_path, "m.csv");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(PipelineConfigTest, MissingSyncConfigWarnsWithTheInvalidNodeText) {
  const auto config = Decode("    skip_frame_heuristic: true\n    cv_pipeline_id: p\n");
  const auto& p = config.cv_pipelines.at(PipelineTypes::kDefaultPipeline);
  EXPECT_EQ(p.sync_config.max_queue_size, 5);
  EXPECT_EQ(p.sync_config.max_time_diff_ns, 5000000);
  EXPECT_EQ(p.processing_queue_size, 1u);
  const auto w = Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "[warning] Could not decode sync config: invalid node; first invalid key: \"sync_config\", using default");
}

TEST_F(PipelineConfigTest, HalfASyncConfigKeepsBothDefaults) {
  const auto config =
      Decode("    skip_frame_heuristic: true\n    cv_pipeline_id: p\n    sync_config: {max_queue_size: 9}\n");
  const auto& p = config.cv_pipelines.at(PipelineTypes::kDefaultPipeline);
  EXPECT_EQ(p.sync_config.max_queue_size, 5);
  EXPECT_EQ(p.sync_config.max_time_diff_ns, 5000000);
  const auto w = Warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "[warning] Couldn't find max_time_diff_ns in yaml");
  EXPECT_EQ(w[1].rfind("[warning] Could not decode sync config: ", 0), 0u) << w[1];
}

TEST_F(PipelineConfigTest, DocumentsThatFailWhole) {
  const char* entries[] = {
      "    skip_frame_heuristic: true\n    cv_pipeline_id: p\n    processing_queue_size: -1\n",
      "    skip_frame_heuristic: true\n    cv_pipeline_id: p\n    processing_queue_size: many\n",
      "    cv_pipeline_id: p\n",
      "    skip_frame_heuristic: true\n",
      "    skip_frame_heuristic: maybe\n    cv_pipeline_id: p\n",
  };
  for (const char* e : entries) EXPECT_THROW(Decode(e), YAML::Exception) << e;
  for (const char* key : {"DefaultPipeline", "kDefaultPipeline"}) {
    const std::string doc = std::string("cv_pipelines:\n  ") + key +
                            ": {skip_frame_heuristic: true, cv_pipeline_id: p}\nmetrics_collector: {}\n";
    EXPECT_THROW(YAML::Load(doc).as<PerceptionManagerConfig>(), YAML::Exception) << key;
  }
  EXPECT_THROW(YAML::Load("session_path: s\nmetrics_collector: {}\n").as<PerceptionManagerConfig>(), YAML::Exception);
  EXPECT_THROW(YAML::Load("session_path: s\ncv_pipelines: {}\n").as<PerceptionManagerConfig>(), YAML::Exception);
  EXPECT_THROW(YAML::Load("cv_pipelines: {}\nmetrics_collector: 5\n").as<PerceptionManagerConfig>(), YAML::Exception);
  EXPECT_THROW(YAML::Load("cv_pipelines: []\nmetrics_collector: {}\n").as<PerceptionManagerConfig>(), YAML::Exception);
}

TEST_F(PipelineConfigTest, EmptySectionsAndMissingSessionPath) {
  const auto config = YAML::Load("cv_pipelines: {}\nmetrics_collector: {}\n").as<PerceptionManagerConfig>();
  EXPECT_TRUE(config.cv_pipelines.empty());
  EXPECT_TRUE(config.session_path.empty());
  EXPECT_EQ(config.metrics_collector.collect_interval_sec, 1u);
  EXPECT_TRUE(config.metrics_collector.metrics_to_console_enabled);
  EXPECT_EQ(config.metrics_collector.android_tag, "perception-metrics");
  EXPECT_FALSE(config.metrics_collector.metrics_to_file_enabled);
  const auto w = Warnings();
  EXPECT_EQ(w, (std::vector<std::string>{"[warning] Couldn't find session_path in yaml",
                                         "[warning] Couldn't find collect_interval_sec in yaml",
                                         "[warning] Couldn't find metrics_to_console_enabled in yaml",
                                         "[warning] Couldn't find android_tag in yaml"}));
}

TEST_F(PipelineConfigTest, RepeatedPipelineKeyLaterWins) {
  const auto config = YAML::Load(
                          "cv_pipelines:\n  default_pipeline: {skip_frame_heuristic: true, cv_pipeline_id: a}\n"
                          "  default_pipeline: {skip_frame_heuristic: true, cv_pipeline_id: b}\n"
                          "metrics_collector: {}\n")
                          .as<PerceptionManagerConfig>();
  EXPECT_EQ(config.cv_pipelines.at(PipelineTypes::kDefaultPipeline).cv_pipeline_id, "b");
}
