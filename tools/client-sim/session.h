// What the client stand-in does as the client of a whole session: it speaks the watchdog's pipe,
// follows the glasses on the topology, and drives the perception library with a recorded IMU
// stream while a recording runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "paneforge/paneforge.h"
#include "w32/ctl/unity.h"

namespace clientsim {

// One message to the watchdog on a connection of its own, with this process's id; retried while
// the pipe is busy or absent, at most 20 s of real time. The reply for the commands that have one.
bool SendToWatchdog(const std::string& name, const std::string& data, std::string* reply = nullptr);

// The staged close the watchdog follows, after "ClosingVirelith" with the trigger.
inline const std::vector<std::string> kShutdownStages = {"PRE_QUIT", "XR_CLEANUP", "APP_QUIT", "PF_TEARDOWN",
                                                         "PF_FINALIZE", "QUITTING"};

// True while a monitor of the glasses (an "MRG" EDID code) is on the desktop.
bool GlassesConnected();

// One row of an IMU.csv file: gyroscope, accelerometer, magnetometer, then the four counters.
struct ImuRow {
  float gyro[3] = {};
  float acc[3] = {};
  float mag[3] = {};
  std::int64_t originalTimestampNs = 0;
  std::int64_t timestampUs = 0;
  std::int64_t originalFrameId = 0;
  std::int64_t unityFrameId = 0;
};
// The rows after the header line; false when a row does not have 13 numbers.
bool ReadImuCsv(const std::filesystem::path& file, std::vector<ImuRow>& rows);

// The perception half of the client: the library loaded beside the client, a perception manager,
// the sensor hub, a head-pose tracker and a recording of the headset's IMU.
class PerceptionClient {
 public:
  ~PerceptionClient();
  // Loads the library and starts the manager in `session` (Windows paths throughout), the tracker with `trackerConfig`, and a
  // recording of headset_imu into `recording` sealed with the public key at `publicKey`.
  bool Start(const std::string& libraryPath, const std::string& session,
             const std::string& recording, const std::string& publicKey);
  // Feeds every row through update_headset_imu; the number fed without error.
  int Replay(const std::vector<ImuRow>& rows);
  // get_headpose: 0 with the pose, else 1.
  int HeadPose(std::int64_t& timestampNs, float pose[7]);
  // Stops the recording and the manager and frees what was created.
  void Stop();
  const std::string& error() const { return error_; }

 private:
  struct Api;
  Api* api_ = nullptr;
  void* lib_ = nullptr;
  void* manager_ = nullptr;
  void* tracker_ = nullptr;
  void* recorder_ = nullptr;
  bool recording_ = false;
  std::string error_;
};

// What the session's client saw, for the launcher: `client-sim/<pid>.json` in the sim root.
struct SessionReport {
  std::vector<std::string> saved;  // the desktop-state exports that returned true
  std::vector<std::string> missing;
  std::string perceptionError;
  int replayed = 0;
  int headposeResult = 1;
  std::int64_t headposeTimestamp = 0;
  float headpose[7] = {};
  std::string pngFolder;
};

// Where the session's client writes its PNG files: `client-sim/<pid>` in the sim root.
std::string SessionOutDir();

// The user's desktop as the client saves it before the session changes it: the desktop-state
// exports of `lib`, run on the main thread.
void SaveUserDesktop(void* lib, w32::ctl::Unity::ClientThread& mainThread, SessionReport& report);
// The perception library beside the client, with a recording of the headset's IMU.
void StartPerception(PerceptionClient& perception, SessionReport& report);
// The recorded IMU stream the launcher left for the client, replayed through the sensor hub.
void ReplayImu(PerceptionClient& perception, SessionReport& report);
// The report, with what the plug-in's callbacks told the client, as `client-sim/<pid>.json`.
void WriteReport(const SessionReport& r);

// Renders while the glasses are on the desktop, then closes in the watchdog's stages up to
// PF_FINALIZE, stopping the perception half before that stage.
void CloseWhenTheGlassesLeave(PFRenderEventFunc renderEvent, w32::ctl::Unity::ClientThread& renderThread,
                              PerceptionClient& perception);

}  // namespace clientsim
