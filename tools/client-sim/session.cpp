#include "session.h"

#include <dlfcn.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "common/data_folder.h"
#include "plugin.h"
#include "quorvane/perception.h"
#include "w32/sim/write_file.h"
#include "w32/clock.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/thread.h"

namespace clientsim {

namespace fs = std::filesystem;

bool SendToWatchdog(const std::string& name, const std::string& data, std::string* reply) {
  const std::string text =
      nlohmann::json{{"Name", name}, {"ProcessId", std::to_string(w32::GetCurrentProcessId())}, {"Data", data}}.dump();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  w32::HANDLE pipe = w32::INVALID_HANDLE_VALUE;
  for (;;) {
    pipe = w32::CreateFileW(u"\\\\.\\pipe\\Vigilor", w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr,
                            w32::OPEN_EXISTING, 0, nullptr);
    if (pipe != w32::INVALID_HANDLE_VALUE) break;
    const w32::DWORD err = w32::GetLastError();
    if ((err != w32::ERROR_PIPE_BUSY && err != w32::ERROR_FILE_NOT_FOUND) || std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  w32::DWORD n = 0;
  const bool sent = w32::WriteFile(pipe, text.data(), static_cast<w32::DWORD>(text.size()), &n, nullptr) &&
                    n == text.size();
  if (sent && reply && (name == "RestartVirelith" || name == "CycleGlassesUSB")) {
    char buf[64];
    if (w32::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) reply->assign(buf, n);
  }
  w32::CloseHandle(pipe);
  return sent;
}

bool GlassesConnected() {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA adapter{};
    adapter.cb = sizeof adapter;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &adapter, 0)) return false;
    if (!(adapter.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    w32::DISPLAY_DEVICEA monitor{};
    monitor.cb = sizeof monitor;
    for (w32::DWORD j = 0; w32::EnumDisplayDevicesA(adapter.DeviceName, j, &monitor, 0); ++j)
      if (std::string(monitor.DeviceID).find("MRG") != std::string::npos) return true;
  }
}

bool ReadImuCsv(const fs::path& file, std::vector<ImuRow>& rows) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;  // the header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::stringstream cells(line);
    std::string cell;
    std::vector<std::string> v;
    while (std::getline(cells, cell, ',')) v.push_back(cell);
    if (v.size() != 13) return false;
    ImuRow r;
    try {
      for (int k = 0; k < 3; ++k) {
        r.gyro[k] = std::stof(v[k]);
        r.acc[k] = std::stof(v[3 + k]);
        r.mag[k] = std::stof(v[6 + k]);
      }
      r.originalTimestampNs = std::stoll(v[9]);
      r.timestampUs = std::stoll(v[10]);
      r.originalFrameId = std::stoll(v[11]);
      r.unityFrameId = std::stoll(v[12]);
    } catch (const std::exception&) {
      return false;
    }
    rows.push_back(r);
  }
  return true;
}

struct PerceptionClient::Api {
  int32_t (*initialize_sensor_hub)();
  PerceptionManagerHandle* (*create_perception_manager)();
  int32_t (*initialize_perception_manager)(PerceptionManagerHandle*, const char*);
  int32_t (*start_perception_manager)(PerceptionManagerHandle*);
  int32_t (*stop_perception_manager)(PerceptionManagerHandle*);
  void (*free_perception_manager)(PerceptionManagerHandle*);
  HeadposeTrackerHandle* (*create_headpose_tracker)();
  int32_t (*initialize_headpose_tracker)(HeadposeTrackerHandle*, const char*);
  int32_t (*get_headpose)(HeadposeTrackerHandle*, int64_t*, float*);
  void (*free_headpose_tracker)(HeadposeTrackerHandle*);
  CVRecorderHandle* (*create_recorder)();
  int32_t (*initialize_recorder)(CVRecorderHandle*, const char*);
  int32_t (*start_recording)(CVRecorderHandle*, const char*);
  int32_t (*stop_recording)(CVRecorderHandle*);
  void (*free_recorder)(CVRecorderHandle*);
  int32_t (*update_headset_imu)(const UnityFrameHeader*, const float*, const float*);
  int32_t (*get_csv_writer_queue_size)();
};

namespace {

template <class F>
bool Bind(void* lib, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (!out && error.empty()) error = std::string(name) + " is not exported by the perception library";
  return out != nullptr;
}

}  // namespace

PerceptionClient::~PerceptionClient() {
  Stop();
  delete api_;
}

bool PerceptionClient::Start(const std::string& libraryPath, const std::string& session, const std::string& recording,
                             const std::string& publicKey) {
  lib_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    error_ = std::string("dlopen failed: ") + dlerror();
    return false;
  }
  api_ = new Api{};
  Api& a = *api_;
  // Every symbol is looked up, so the first missing one is named.
  bool ok = true;
  if (!Bind(lib_, "initialize_sensor_hub", a.initialize_sensor_hub, error_)) ok = false;
  if (!Bind(lib_, "create_perception_manager", a.create_perception_manager, error_)) ok = false;
  if (!Bind(lib_, "initialize_perception_manager", a.initialize_perception_manager, error_)) ok = false;
  if (!Bind(lib_, "start_perception_manager", a.start_perception_manager, error_)) ok = false;
  if (!Bind(lib_, "stop_perception_manager", a.stop_perception_manager, error_)) ok = false;
  if (!Bind(lib_, "free_perception_manager", a.free_perception_manager, error_)) ok = false;
  if (!Bind(lib_, "create_headpose_tracker", a.create_headpose_tracker, error_)) ok = false;
  if (!Bind(lib_, "initialize_headpose_tracker", a.initialize_headpose_tracker, error_)) ok = false;
  if (!Bind(lib_, "get_headpose", a.get_headpose, error_)) ok = false;
  if (!Bind(lib_, "free_headpose_tracker", a.free_headpose_tracker, error_)) ok = false;
  if (!Bind(lib_, "create_recorder", a.create_recorder, error_)) ok = false;
  if (!Bind(lib_, "initialize_recorder", a.initialize_recorder, error_)) ok = false;
  if (!Bind(lib_, "start_recording", a.start_recording, error_)) ok = false;
  if (!Bind(lib_, "stop_recording", a.stop_recording, error_)) ok = false;
  if (!Bind(lib_, "free_recorder", a.free_recorder, error_)) ok = false;
  if (!Bind(lib_, "update_headset_imu", a.update_headset_imu, error_)) ok = false;
  if (!Bind(lib_, "get_csv_writer_queue_size", a.get_csv_writer_queue_size, error_)) ok = false;
  if (!ok) return false;

  auto* manager = a.create_perception_manager();
  manager_ = manager;
  // Single quotes: the Windows path's backslashes stay as they are.
  const std::string managerDoc = "session_path: '" + session +
                                 "'\n"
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
                                 "    metrics_file_path: metrics.csv\n";
  if (!manager || a.initialize_perception_manager(manager, managerDoc.c_str()) != 0) {
    error_ = "initialize_perception_manager failed";
    return false;
  }
  if (a.start_perception_manager(manager) != 0) {
    error_ = "start_perception_manager failed";
    return false;
  }
  if (a.initialize_sensor_hub() != 0) {
    error_ = "initialize_sensor_hub failed";
    return false;
  }
  auto* tracker = a.create_headpose_tracker();
  tracker_ = tracker;
  const char* calibration =
      "vidor_imu_calibration:\n"
      "  extrinsics_to_headpose: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]\n"
      "  gyro_bias: [0, 0, 0]\n"
      "  accel_bias: [0, 0, 0]\n";
  if (!tracker || a.initialize_headpose_tracker(tracker, calibration) != 0) {
    error_ = "the head-pose tracker did not initialise";
    return false;
  }
  auto* recorder = a.create_recorder();
  recorder_ = recorder;
  const std::string recordDoc = "output_path: '" + recording + "'\nquorvane_encryption_key: '" +
                                publicKey + "'\nenabled_sensors: [headset_imu]\n";
  if (!recorder || a.initialize_recorder(recorder, "{}") != 0 || a.start_recording(recorder, recordDoc.c_str()) != 0) {
    error_ = recorder ? "initialize_recorder or start_recording failed" : "create_recorder failed";
    return false;
  }
  recording_ = true;
  return true;
}

int PerceptionClient::Replay(const std::vector<ImuRow>& rows) {
  if (!api_ || !api_->update_headset_imu) return 0;
  int fed = 0;
  for (const auto& r : rows) {
    const UnityFrameHeader h{r.originalTimestampNs, r.timestampUs, r.originalFrameId, r.unityFrameId};
    if (api_->update_headset_imu(&h, r.gyro, r.acc) == 0) ++fed;
  }
  // The recording's rows are on disk before the client reports them (a killed client loses the rest).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (api_->get_csv_writer_queue_size() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fed;
}

int PerceptionClient::HeadPose(std::int64_t& timestampNs, float pose[7]) {
  if (!api_ || !tracker_) return 1;
  return api_->get_headpose(static_cast<HeadposeTrackerHandle*>(tracker_), &timestampNs, pose);
}

void PerceptionClient::Stop() {
  if (!api_) return;
  if (recorder_) {
    if (recording_) api_->stop_recording(static_cast<CVRecorderHandle*>(recorder_));
    api_->free_recorder(static_cast<CVRecorderHandle*>(recorder_));
  }
  recorder_ = nullptr;
  recording_ = false;
  if (tracker_) api_->free_headpose_tracker(static_cast<HeadposeTrackerHandle*>(tracker_));
  tracker_ = nullptr;
  if (manager_) {
    api_->stop_perception_manager(static_cast<PerceptionManagerHandle*>(manager_));
    api_->free_perception_manager(static_cast<PerceptionManagerHandle*>(manager_));
  }
  manager_ = nullptr;
}

namespace {
fs::path SessionFolder() { return w32::sim::Root() / "client-sim"; }
}  // namespace

std::string SessionOutDir() { return (SessionFolder() / std::to_string(w32::GetCurrentProcessId())).string(); }

void SaveUserDesktop(void* lib, w32::ctl::Unity::ClientThread& mainThread, SessionReport& report) {
  for (const char* name : {"PFSavePreVirelithLayout", "PFSaveBrightnessStateAndDim",
                           "PFSaveRestoreWindowsSettingAndDisable", "PFSuppressTouchpadGestures"}) {
    auto fn = reinterpret_cast<bool (*)()>(dlsym(lib, name));
    if (!fn) {
      report.missing.push_back(name);
      std::printf("[session] %s is not exported\n", name);
      continue;
    }
    bool ok = false;
    mainThread.run([&] { ok = fn(); });
    std::printf("[session] %s -> %s\n", name, ok ? "true" : "false");
    if (ok) report.saved.push_back(name);
  }
}

void StartPerception(PerceptionClient& perception, SessionReport& report) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string library = (self.parent_path() / "libquorvane-perception-unity.so").string();
  const std::u16string data = tools::VirelithDataFolder();
  if (!perception.Start(library, w32::ToUtf8(data + u"\\perception"), w32::ToUtf8(data + u"\\recording\\" + w32::sim::Widen(std::to_string(w32::GetCurrentProcessId()))),
                        w32::ToUtf8(data + u"\\recording-public-key.pem"))) {
    report.perceptionError = perception.error();
    std::printf("[session] perception: %s\n", perception.error().c_str());
  } else {
    std::printf("[session] perception manager, head-pose tracker and headset_imu recording started\n");
  }
}

void ReplayImu(PerceptionClient& perception, SessionReport& report) {
  std::vector<ImuRow> rows;
  if (!ReadImuCsv(SessionFolder() / "replay" / "IMU.csv", rows)) {
    std::printf("[session] no IMU stream to replay\n");
    return;
  }
  report.replayed = perception.Replay(rows);
  report.headposeResult = perception.HeadPose(report.headposeTimestamp, report.headpose);
  std::printf("[session] replayed %d IMU frames; get_headpose -> %d, t=%" PRId64 " q=(%g, %g, %g, %g)\n",
              report.replayed, report.headposeResult, report.headposeTimestamp, report.headpose[3],
              report.headpose[4], report.headpose[5], report.headpose[6]);
}

void WriteReport(const SessionReport& r) {
  nlohmann::json j;
  {
    std::lock_guard lk(g_received.mutex);
    j["codes"] = g_received.codes;
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [id, l] : g_listed)
      listed.push_back({{"id", id}, {"what", l.what}, {"title", l.title}, {"className", l.className}});
    j["listed"] = listed;
    j["initEnumerationDone"] = g_initEnumerationDone;
  }
  j["saved"] = r.saved;
  j["missing"] = r.missing;
  j["perceptionError"] = r.perceptionError;
  j["replayed"] = r.replayed;
  j["headpose"] = {{"result", r.headposeResult},
                   {"timestamp", r.headposeTimestamp},
                   {"pose", std::vector<float>(r.headpose, r.headpose + 7)}};
  j["pngFolder"] = r.pngFolder;
  fs::create_directories(SessionFolder());
  const fs::path file = SessionFolder() / (std::to_string(w32::GetCurrentProcessId()) + ".json");
  if (!w32::sim::WriteFileWhole(file.string(), j.dump(2) + "\n"))
    std::fprintf(stderr, "[session] could not write the report %s\n", file.string().c_str());
}

void CloseWhenTheGlassesLeave(PFRenderEventFunc renderEvent, w32::ctl::Unity::ClientThread& renderThread,
                              PerceptionClient& perception) {
  // The session lasts while the glasses are on the desktop.
  while (GlassesConnected()) {
    w32::ctl::Unity::renderEvent(renderEvent, 1, renderThread);
    w32::Sleep(100);
  }
  std::printf("[session] the glasses left: closing\n");
  SendToWatchdog("ClosingVirelith", "GlassesDisconnected");
  SendToWatchdog("ShutdownStarting", "GlassesDisconnected");
  for (const auto& stage : kShutdownStages) {
    if (stage == "PF_FINALIZE") break;
    SendToWatchdog("ShutdownProgress", stage);
  }
  perception.Stop();
  SendToWatchdog("ShutdownProgress", "PF_FINALIZE");
}

}  // namespace clientsim
