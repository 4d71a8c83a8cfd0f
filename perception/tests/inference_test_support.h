// Shared by the inference tests: the test models beside the test executable, the test key, and
// the captured log.
#pragma once

#include <cstdlib>
#include <string>

#include <vector>

#include <gtest/gtest.h>

#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "utils/system_utils/system_utils.h"

namespace inference_test {

// "<folder of the test executable>\models\<stem>", in the Windows form the library uses.
inline std::string ModelBase(const std::string& stem) {
  const std::string dll = Ombrivance::Utils::GetDllPath();
  return dll.substr(0, dll.find_last_of("\\/")) + "\\models\\" + stem;
}

// The key and IV the build encrypted the test models with.
inline void UseTestKey() {
  setenv("QUORVANE_MODEL_KEY", QV_TEST_MODEL_KEY, 1);
  setenv("QUORVANE_MODEL_IV", QV_TEST_MODEL_IV, 1);
}

// One captured line, "[level] [function] message".
struct LogLine {
  std::string function;
  std::string text;  // the message
};

class InferenceTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestKey(); }
  // Lines whose message is exactly `text`, leaving out the records a backtrace dump replays.
  std::vector<LogLine> Find(const std::string& text) const {
    std::vector<LogLine> out;
    bool inDump = false;
    for (const auto& l : log_.lines()) {
      if (l.find("Backtrace Start") != std::string::npos) inDump = true;
      LogLine parsed = Parse(l);
      if (!inDump && parsed.text == text) out.push_back(parsed);
      if (l.find("Backtrace End") != std::string::npos) inDump = false;
    }
    return out;
  }
  bool Logged(const std::string& text) const { return !Find(text).empty(); }
  // Lines containing `part`, backtrace replays included.
  int CountContaining(const std::string& part) const {
    int n = 0;
    for (const auto& l : log_.lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& l : log_.lines()) out += l + "\n";
    return out;
  }
  void Clear() { log_.clear(); }

  testsupport::ScopedSimRoot sim_root_;
  testsupport::PerceptionLogCapture log_{testsupport::PerceptionLogCapture::kWithFunction};

 private:
  static LogLine Parse(const std::string& line) {
    LogLine out;
    const auto open = line.find("] [");
    if (open == std::string::npos) return {"", line};
    const auto close = line.find("] ", open + 3);
    if (close == std::string::npos) return {"", line};
    out.function = line.substr(open + 3, close - open - 3);
    out.text = line.substr(close + 2);
    return out;
  }
};

// A perception manager's document for the export tests: one default pipeline with the given id,
// its session under sessionPath, metrics kept off the console and out of files.
inline std::string ManagerDocument(const std::string& sessionPath, const std::string& pipelineId) {
  return "session_path: \"" + sessionPath +
         "\"\n"
         "cv_pipelines:\n"
         "  default_pipeline:\n"
         "    cv_pipeline_id: " + pipelineId +
         "\n"
         "    skip_frame_heuristic: false\n"
         "    processing_queue_size: 8\n"
         "    sync_config:\n"
         "      max_queue_size: 5\n"
         "      max_time_diff_ns: 5000000\n"
         "metrics_collector:\n"
         "  collect_interval_sec: 1\n"
         "  metrics_to_console_enabled: false\n"
         "  android_tag: perception-metrics\n"
         "  file_sink:\n"
         "    metrics_to_file_enabled: false\n"
         "    metrics_file_path: metrics.csv\n";
}

// An IMU calibration with identity extrinsics and no biases, for the head-pose tracker.
inline const char* const kIdentityImuCalibration =
    "vidor_imu_calibration:\n"
    "  extrinsics_to_headpose: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]\n"
    "  gyro_bias: [0, 0, 0]\n"
    "  accel_bias: [0, 0, 0]\n";

// One camera of 640 × 480 with identity extrinsics and no distortion.
inline const char* const kPlainCamera =
    "{extrinsics_matrix: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
    "intrinsics_k_matrix: [[500, 0, 320], [0, 500, 240], [0, 0, 1]], "
    "instrinsics_distortion_array: [0, 0, 0, 0, 0], width: 640, height: 480, projection_model: 0}";

// A screen tracker's document for the export tests: the pattern model unencrypted, both cameras
// plain, its dumps under `dumpFolder`, and the still-card stand-in showing the pattern.
inline std::string ScreenTrackerDocument(const std::string& dumpFolder) {
  return "model_path: '" + ModelBase("pattern") +
         "'\n"
         "is_encrypted: false\n"
         "debug_mode: false\n"
         "dump_folder: '" + dumpFolder + "'\n" +
         "vidor_camera_calibration: {left_cam_calibration: " + kPlainCamera + ", right_cam_calibration: " +
         kPlainCamera +
         "}\n"
         "display_image_process:\n"
         "  display_image_args: ['C:\\pattern.png', 'Virelith Screen']\n"
         "  display_image_exe: 'C:\\apps\\still-card.exe'\n";
}

}  // namespace inference_test
