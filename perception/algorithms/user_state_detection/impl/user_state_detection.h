// Tells the client whether the user is on the go (from the head's horizontal speed) and, once per
// request, whether the camera sees the inside of a vehicle; a wrong vehicle verdict becomes
// evidence for the data collection service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "algorithms/scene_classification/ap_scene_classifier.h"
#include "algorithms/user_state_detection/impl/otg_detector.h"
#include "algorithms/velocity_estimation/velocity_estimator_interface.h"
#include "config/defs.h"
#include "data_collection/collection_data.h"
#include "geometry/vidor_imu_calibration.h"
#include "pipeline/cv_pipeline/cv_data.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_reader.h"

namespace Ombrivance::Algorithms::UserStateDetection {

enum class UserState : std::int32_t { kNotOnTheGo = 0, kOnTheGo = 1 };

struct UserStateDetectorConfig {
  Defs::DOFMode headset_dof_mode = Defs::DOFMode::k6DOF;
  Geometry::VidorImuCalibration vidor_imu_calibration;
  std::string unused;
};

class IUserStateDetectionInterface {
 public:
  virtual ~IUserStateDetectionInterface() = default;
  virtual bool RegisterAPDetectedCallback(std::function<void(std::uint64_t)> callback) = 0;
  virtual bool RegisterUserStateDetectedCallback(std::function<void(UserState)> callback) = 0;
  virtual bool ResetAPDetection() = 0;
  virtual bool SetUserStateParameters(const YAML::Node& parameters) = 0;
  virtual bool CheckAPScene() = 0;
  virtual void HandleAPFailure(DataCollection::APFailureType type) = 0;
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual UserState GetUserState() = 0;
  virtual bool Stop() = 0;
};

class UserStateDetector final : public IUserStateDetectionInterface {
 public:
  UserStateDetector();
  // Drops every subscription and waits for a pending camera release, running or not.
  ~UserStateDetector() override;
  UserStateDetector(const UserStateDetector&) = delete;
  UserStateDetector& operator=(const UserStateDetector&) = delete;

  bool RegisterAPDetectedCallback(std::function<void(std::uint64_t)> callback) override;
  bool RegisterUserStateDetectedCallback(std::function<void(UserState)> callback) override;
  bool ResetAPDetection() override { return true; }
  bool SetUserStateParameters(const YAML::Node& parameters) override;
  bool CheckAPScene() override;
  void HandleAPFailure(DataCollection::APFailureType type) override;
  bool Initialize(const YAML::Node& config) override;
  UserState GetUserState() override { return static_cast<UserState>(userState_.load()); }
  bool Stop() override;

  bool RegisterToCamera();
  bool UnregisterFromCamera();
  void RunAPSceneClassifier(const cv::Mat& image, std::uint64_t timestamp);
  void UpdateUserMovement(const Sensors::HeadposeFrame& frame);

  bool IsRunning() const { return running_.load(); }
  bool IsRegisteredToCamera();
  bool HasHeadposeSubscription() const { return headposeSubscription_.has_value(); }
  const UserStateDetectorConfig& GetConfig() const { return config_; }
  // The merged configuration of the last Initialize, as its steps left it.
  YAML::Node GetEffectiveConfig() const { return effective_; }
  std::uint64_t SubscriberId() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)); }
  // A scene classifier made elsewhere (tests, benchmarks).
  void SetSceneClassifier(std::unique_ptr<APSceneClassifier> classifier) { classifier_ = std::move(classifier); }
  // The dormant vehicle test from IMU speed; nothing in the system starts it.
  bool InitAPDetection(YAML::Node config);

 private:
  // The on-the-go machinery as one unit: a head pose in flight keeps the one it started with.
  struct Movement {
    std::shared_ptr<OTGDetector> otg;
    std::shared_ptr<VelocityEstimation::IVelocityEstimatorInterface> estimator;
  };

  bool InitUserMovementDetection(const YAML::Node& config);
  void DropSensorSubscriptions();
  void WaitForPendingRelease(bool bounded);
  // After a classification: leaves the camera unless a new check is armed meanwhile.
  void ReleaseAfterCheck();
  void OnCVData(const ProcessingPipeline::CVData& data) { RunAPSceneClassifier(data.left_image, data.timestamp_ns); }

  std::mutex callbackMutex_;
  UserStateDetectorConfig config_;
  std::atomic<bool> running_{false};
  // Guards the camera registration, the armed flag's pairing with it, and the pending release.
  std::mutex cameraMutex_;
  bool registeredToCamera_ = false;
  std::atomic<std::int32_t> userState_{0};
  std::atomic<std::int32_t> lastReportedState_{0};
  std::mutex movementMutex_;
  std::shared_ptr<const Movement> movement_;
  Sensors::SensorSubscription headposeSubscription_;
  std::vector<std::function<void(UserState)>> userStateCallbacks_;
  std::unique_ptr<APSceneClassifier> classifier_;
  std::atomic<bool> armed_{false};
  std::unique_ptr<APDetector> apDetector_;
  Sensors::SensorSubscription imuSubscription_;
  std::shared_ptr<VelocityEstimation::IVelocityEstimatorInterface> lowpassEstimator_;
  std::vector<std::function<void(std::uint64_t)>> apCallbacks_;
  std::mutex failureMutex_;
  DataCollection::APDetectionFailureData lastFailure_;
  std::shared_future<void> pendingRelease_;
  // Subscriptions hold this weakly; it goes first when the detector is destroyed.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  YAML::Node effective_;
};

}  // namespace Ombrivance::Algorithms::UserStateDetection

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::UserStateDetection::UserStateDetectorConfig> {
  static bool decode(const Node& node, Ombrivance::Algorithms::UserStateDetection::UserStateDetectorConfig& out);
};
}  // namespace YAML
