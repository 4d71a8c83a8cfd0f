#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/user_state_detection/impl/user_state_detection.h"
#include "geometry/calibration/unity_calibration_transfer.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"
#include "utils/exit_gate/exit_gate.h"

using Ombrivance::Guarded;
using Ombrivance::Algorithms::UserStateDetection::UserState;
using Ombrivance::Algorithms::UserStateDetection::UserStateDetector;
using Ombrivance::DataCollection::APFailureType;

namespace {

UserStateDetector* Detector(UserStateDetectorHandle* handle) { return reinterpret_cast<UserStateDetector*>(handle); }

}  // namespace

QV_PERCEPTION_API UserStateDetectorHandle* create_user_state_detector(void) {
  return Guarded("create_user_state_detector", nullptr,
                 [] { return reinterpret_cast<UserStateDetectorHandle*>(new UserStateDetector()); });
}

QV_PERCEPTION_API void free_user_state_detector(UserStateDetectorHandle* handle) {
  Guarded("free_user_state_detector", [&] {
    OMB_LOG_INFO("Freeing User State Detection Instance");
    if (handle == nullptr) return;
    delete Detector(handle);
    Ombrivance::Logger::GetInstance().Flush();
  });
}

QV_PERCEPTION_API int32_t initialize_user_state_detector(UserStateDetectorHandle* handle, const char* config) {
  if (handle == nullptr || config == nullptr) return 1;
  return Guarded("initialize_user_state_detector", 1, [&]() -> int32_t {
    YAML::Node node = YAML::Load(std::string(config));
    node["is_encrypted"] = true;  // shipped models are always encrypted
    Ombrivance::Unity::Utils::FixHeadsetImuCalibrationConfig(node);
    Ombrivance::Unity::Utils::TransferHeadsetImuCalibrationConfigUnityToCv(node);
    return Detector(handle)->Initialize(node) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t get_user_state(UserStateDetectorHandle* handle, int32_t* user_state) {
  if (handle == nullptr || user_state == nullptr) return 1;
  return Guarded("get_user_state", 1, [&]() -> int32_t {
    *user_state = static_cast<int32_t>(Detector(handle)->GetUserState());
    return 0;
  });
}

QV_PERCEPTION_API int32_t register_ap_detected_callback(UserStateDetectorHandle* handle, APDetectedCallback callback) {
  if (handle == nullptr) return 1;
  return Guarded("register_ap_detected_callback", 1, [&]() -> int32_t {
    if (callback != nullptr) {
      Detector(handle)->RegisterAPDetectedCallback([callback](std::uint64_t timestamp) {
        Ombrivance::Utils::ExitGate::Outside client;
        callback(timestamp);
      });
    }
    return 0;
  });
}

QV_PERCEPTION_API int32_t register_user_state_detected_callback(UserStateDetectorHandle* handle,
                                                                UserStateCallback callback) {
  if (handle == nullptr) return 1;
  return Guarded("register_user_state_detected_callback", 1, [&]() -> int32_t {
    if (callback != nullptr) {
      Detector(handle)->RegisterUserStateDetectedCallback(
          [callback](UserState state) {
            Ombrivance::Utils::ExitGate::Outside client;
            callback(static_cast<int32_t>(state));
          });
    }
    return 0;
  });
}

QV_PERCEPTION_API int32_t set_user_state_parameters(UserStateDetectorHandle* handle, const char* parameters) {
  if (handle == nullptr || parameters == nullptr) return 1;
  return Guarded("set_user_state_parameters", 1, [&]() -> int32_t {
    const YAML::Node node = YAML::Load(std::string(parameters));
    return Detector(handle)->SetUserStateParameters(node) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t reset_ap_detection(UserStateDetectorHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("reset_ap_detection", 1, [&]() -> int32_t {
    Detector(handle)->ResetAPDetection();
    return 0;
  });
}

QV_PERCEPTION_API int32_t check_ap_scene(UserStateDetectorHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("check_ap_scene", 1, [&]() -> int32_t {
    Detector(handle)->CheckAPScene();
    return 0;
  });
}

QV_PERCEPTION_API int32_t handle_ap_failure(UserStateDetectorHandle* handle, uint32_t failure_type) {
  if (handle == nullptr || failure_type > QV_AP_FAILURE_MANUAL_OFF) return 1;
  return Guarded("handle_ap_failure", 1, [&]() -> int32_t {
    Detector(handle)->HandleAPFailure(static_cast<APFailureType>(failure_type));
    return 0;
  });
}
