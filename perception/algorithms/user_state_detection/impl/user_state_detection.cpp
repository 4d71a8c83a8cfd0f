#include "algorithms/user_state_detection/impl/user_state_detection.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include "algorithms/user_state_detection/impl/anonymizer_model_config.h"
#include "algorithms/velocity_estimation/velocity_estimation_factory.h"
#include "config/default_config.h"
#include "config/defs_yaml.h"
#include "data_collection/ap_detection_failure_handler.h"
#include "data_collection/data_collection_service.h"
#include "dnn_framework/dnn_model_manager.h"
#include "logger/logger.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "sensors/sensor_hub.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"
#include "w32/clock.h"

namespace Ombrivance::Algorithms::UserStateDetection {

namespace {

using ProcessingPipeline::CVPipeline;
using ProcessingPipeline::CVPipelineProvider;
using ProcessingPipeline::PipelineTypes;

std::shared_ptr<CVPipeline> DefaultPipeline() {
  return CVPipelineProvider::GetInstance().GetCVPipeline(PipelineTypes::kDefaultPipeline);
}

std::int64_t NowTicks() { return w32::system_clock::now().time_since_epoch().count(); }


}  // namespace

UserStateDetector::UserStateDetector() { lastFailure_.timestamp = NowTicks(); }

UserStateDetector::~UserStateDetector() {
  alive_.reset();
  running_.store(false);
  armed_.store(false);
  DropSensorSubscriptions();
  // Unregistering waits for a classification in flight, which may leave a release behind.
  UnregisterFromCamera();
  WaitForPendingRelease(false);
}

bool UserStateDetector::RegisterAPDetectedCallback(std::function<void(std::uint64_t)> callback) {
  if (!callback) return true;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  apCallbacks_.push_back(std::move(callback));
  return true;
}

bool UserStateDetector::RegisterUserStateDetectedCallback(std::function<void(UserState)> callback) {
  if (!callback) return true;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  userStateCallbacks_.push_back(std::move(callback));
  return true;
}

bool UserStateDetector::SetUserStateParameters(const YAML::Node& parameters) {
  headposeSubscription_.reset();
  return InitUserMovementDetection(parameters);
}

bool UserStateDetector::CheckAPScene() {
  // A release still to run would undo this request's subscription.
  WaitForPendingRelease(false);
  {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    armed_.store(true);
  }
  return RegisterToCamera();
}

bool UserStateDetector::RegisterToCamera() {
  {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    if (registeredToCamera_) return true;
    registeredToCamera_ = true;
  }
  const auto pipeline = DefaultPipeline();
  bool registered = false;
  if (!pipeline) {
    OMB_LOG_CRITICAL("Failed to get cv pipeline");
  } else {
    OMB_LOG_INFO("AP Scene Detection: Registering to camera");
    std::weak_ptr<int> alive = alive_;
    registered = pipeline->RegisterToCVData(
        [this, alive](const ProcessingPipeline::CVData& data) {
          if (const auto keep = alive.lock()) OnCVData(data);
        },
        SubscriberId());
  }
  // Not subscribed: a later check must try again.
  if (!registered) {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    registeredToCamera_ = false;
  }
  return registered;
}

bool UserStateDetector::UnregisterFromCamera() {
  {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    if (!registeredToCamera_) return true;
    registeredToCamera_ = false;
  }
  const auto pipeline = DefaultPipeline();
  if (!pipeline) {
    OMB_LOG_CRITICAL("Failed to get cv pipeline");
    return false;
  }
  OMB_LOG_INFO("AP Scene Detection: Unregistering from camera");
  return pipeline->UnregisterFromCVData(SubscriberId());
}

void UserStateDetector::ReleaseAfterCheck() {
  {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    if (armed_.load() || !registeredToCamera_) return;  // a new check waits for the next frame
    registeredToCamera_ = false;
  }
  const auto pipeline = DefaultPipeline();
  if (!pipeline) {
    OMB_LOG_CRITICAL("Failed to get cv pipeline");
    return;
  }
  OMB_LOG_INFO("AP Scene Detection: Unregistering from camera");
  pipeline->UnregisterFromCVData(SubscriberId());
}

bool UserStateDetector::IsRegisteredToCamera() {
  std::lock_guard<std::mutex> lock(cameraMutex_);
  return registeredToCamera_;
}

void UserStateDetector::WaitForPendingRelease(bool bounded) {
  std::shared_future<void> pending;
  {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    pending = pendingRelease_;
  }
  if (!pending.valid()) return;
  if (bounded) {
    pending.wait_for(std::chrono::seconds(2));
  } else {
    pending.wait();
  }
}

void UserStateDetector::RunAPSceneClassifier(const cv::Mat& image, std::uint64_t timestamp) {
  if (!armed_.exchange(false)) return;
  OMB_LOG_INFO("Checking AP Scene");
  {
    // The evidence keeps its own pixels: the frame's buffer belongs to the camera.
    std::lock_guard<std::mutex> lock(failureMutex_);
    lastFailure_.image = image.clone();
    lastFailure_.timestamp = NowTicks();
  }
  bool isAP = false;
  try {
    isAP = classifier_ && classifier_->IsAP(image, timestamp);
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("AP scene classification failed: {}", e.what());
  }
  if (isAP) {
    std::vector<std::function<void(std::uint64_t)>> callbacks;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callbacks = apCallbacks_;
    }
    for (const auto& callback : callbacks) callback(timestamp);
  }
  // The worker must not wait here for an earlier release (that release waits for this
  // delivery to end), so each release first waits for the one before it.
  std::lock_guard<std::mutex> lock(cameraMutex_);
  pendingRelease_ = std::async(std::launch::async, [this, previous = pendingRelease_]() {
                      if (previous.valid()) previous.wait();
                      ReleaseAfterCheck();
                    }).share();
}

void UserStateDetector::HandleAPFailure(DataCollection::APFailureType type) {
  OMB_LOG_INFO("Handling AP Failure");
  DataCollection::APDetectionFailureData record;
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    lastFailure_.failure_type = type;
    record = lastFailure_;
  }
  DataCollection::DataCollectionService::GetInstance().QueueData(record);
}

void UserStateDetector::UpdateUserMovement(const Sensors::HeadposeFrame& frame) {
  std::shared_ptr<const Movement> movement;
  {
    std::lock_guard<std::mutex> lock(movementMutex_);
    movement = movement_;
  }
  if (!movement) return;
  movement->estimator->UpdateHeadpose(frame);
  movement->otg->Update(movement->estimator->GetVelocity());
  const std::int32_t state = movement->otg->IsOnTheGo() ? 1 : 0;
  userState_.store(state);
  if (lastReportedState_.exchange(state) == state) return;
  std::vector<std::function<void(UserState)>> callbacks;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callbacks = userStateCallbacks_;
  }
  for (const auto& callback : callbacks) callback(static_cast<UserState>(state));
}

bool UserStateDetector::InitUserMovementDetection(const YAML::Node& config) {
  const YAML::Node& read = config;
  auto otg = std::make_shared<OTGDetector>();
  if (!otg->Initialize(read["otg_detector"])) {
    OMB_LOG_CRITICAL("Failed to initialize otg detector");
    return false;
  }
  std::shared_ptr<VelocityEstimation::IVelocityEstimatorInterface> estimator;
  {
    std::lock_guard<std::mutex> lock(movementMutex_);
    if (movement_) estimator = movement_->estimator;
  }
  if (read["velocity_estimator_type"].IsDefined()) {
    const auto name = read["velocity_estimator_type"].as<std::string>();
    std::shared_ptr<VelocityEstimation::IVelocityEstimatorInterface> made =
        VelocityEstimation::VelocityEstimationFactory::Instantiate(name);
    if (!made || !made->Initialize(read["velocity_estimator"])) {
      OMB_LOG_CRITICAL("Failed to initialize velocity estimator");
      return false;
    }
    estimator = std::move(made);
  }
  if (!estimator) {
    OMB_LOG_CRITICAL("Failed to initialize velocity estimator - no config specified");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(movementMutex_);
    movement_ = std::make_shared<const Movement>(Movement{std::move(otg), std::move(estimator)});
  }
  auto& hub = Sensors::SensorHub::GetInstance();
  // A second set-up ends the first subscription before the new one starts.
  headposeSubscription_.reset();
  std::weak_ptr<int> alive = alive_;
  headposeSubscription_ = hub.RegisterCallbackToSensor<Sensors::HeadposeFrame>(
      std::function<void(const Sensors::HeadposeFrame&)>([this, alive](const Sensors::HeadposeFrame& frame) {
        if (const auto keep = alive.lock()) UpdateUserMovement(frame);
      }));
  return true;
}

bool UserStateDetector::InitAPDetection(YAML::Node config) {
  const YAML::Node& read = config;
  apDetector_ = std::make_unique<APDetector>();
  if (!apDetector_->Initialize(read["ap_detector"])) {
    OMB_LOG_CRITICAL("Failed to initialize ap detector");
    return false;
  }
  config["lowpass_velocity_estimator"]["vidor_imu_calibration"] = config_.vidor_imu_calibration;
  const auto name = read["lowpass_velocity_estimator_type"].as<std::string>();
  std::shared_ptr<VelocityEstimation::IVelocityEstimatorInterface> estimator =
      VelocityEstimation::VelocityEstimationFactory::Instantiate(name);
  if (!estimator || !estimator->Initialize(read["lowpass_velocity_estimator"])) {
    OMB_LOG_CRITICAL("Failed to initialize lowpass velocity estimator");
    return false;
  }
  lowpassEstimator_ = estimator;
  auto& hub = Sensors::SensorHub::GetInstance();
  imuSubscription_.reset();
  std::weak_ptr<VelocityEstimation::IVelocityEstimatorInterface> weak = estimator;
  imuSubscription_ = hub.RegisterCallbackToSensor<Sensors::HeadsetImuFrameCalibrated>(
      std::function<void(const Sensors::HeadsetImuFrameCalibrated&)>(
          [weak](const Sensors::HeadsetImuFrameCalibrated& frame) {
            if (const auto e = weak.lock()) e->UpdateImu(frame);
          }));
  return true;
}

void UserStateDetector::DropSensorSubscriptions() {
  headposeSubscription_.reset();
  imuSubscription_.reset();
}

bool UserStateDetector::Stop() {
  running_.store(false);
  DropSensorSubscriptions();
  WaitForPendingRelease(true);
  return UnregisterFromCamera();
}

bool UserStateDetector::Initialize(const YAML::Node& clientConfig) {
  YAML::Node config = YAML::MergeNodes(Config::GetDefaultConfig("user_state_detection_config.yaml"), clientConfig);
  const YAML::Node& read = config;
  effective_.reset(config);
  config_ = read.as<UserStateDetectorConfig>();

  if (!read["dump_folder"].IsDefined()) {
    OMB_LOG_CRITICAL("Didn't supply dump folder");
    return false;
  }
  const std::string dumpFolder = read["dump_folder"].as<std::string>();
  config["output_path"] = YAML::Text(dumpFolder);
  YAML::Node scene = config["scene_classifier"];
  const YAML::Node& readScene = scene;
  scene["log_dir_path"] = YAML::Text(dumpFolder + "/ap_detector_logs");
  std::filesystem::create_directories(Utils::FsPathOf(dumpFolder + "/ap_detector_logs"));

  classifier_ = std::make_unique<APSceneClassifier>();

  try {
    auto& manager = Ombrivance::Dnn::DnnModelManager::GetInstance();
    const std::string base = read["scene_detector_path"].as<std::string>();
    const Ombrivance::Dnn::ModelRuntimeConfig answer = manager.GetModelRuntimeConfig(base, true);
    OMB_LOG_INFO("Scene Classifier - Hardware detected: {} - Runtime: {}", manager.GetHardwareConfigurationName(),
                 manager.GetRuntimeName());
    if (answer.runtime == Ombrivance::Dnn::DnnRuntime::OnnxDirectML) {
      YAML::Node onnx = scene["onnx_config"];
      onnx["model_path"] = YAML::Text(answer.model_path);
      onnx["execution_provider"] = YAML::Text("DirectML");
      onnx["fallback_provider"] = YAML::Text("CPU");
      onnx["is_encrypted"] = answer.is_encrypted;
      if (readScene["openvino_config"].IsDefined()) scene.remove("openvino_config");
      OMB_LOG_INFO("Using ONNX/DirectML for scene classifier: {}", answer.model_path);
    } else {
      YAML::Node openvino = scene["openvino_config"];
      openvino["is_encrypted"] = true;
      openvino["device"] = YAML::Text(read["device"].as<std::string>());
      openvino["model_path"] = YAML::Text(base + ".xml.enc");
      openvino["weights_path"] = YAML::Text(base + ".bin.enc");
      if (readScene["onnx_config"].IsDefined()) scene.remove("onnx_config");
      OMB_LOG_INFO("Using OpenVINO for scene classifier: {}.xml.enc", base);
    }
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("DNN model manager error, falling back to OpenVINO: {}", e.what());
    YAML::Node openvino = scene["openvino_config"];
    openvino["is_encrypted"] = true;
    openvino["device"] = YAML::Text(read["device"].as<std::string>());
    openvino["model_path"] = YAML::Text(read["scene_detector_path"].as<std::string>() + ".xml.enc");
    openvino["weights_path"] = YAML::Text(read["scene_detector_path"].as<std::string>() + ".bin.enc");
  }

  if (read["enable_ap_failure_detection"].IsDefined() && read["enable_ap_failure_detection"].as<bool>()) {
    ConfigureAnonymizerModels(config);
  }

  if (!classifier_->Initialize(scene)) {
    OMB_LOG_CRITICAL("Failed to initialize AP scene classifier");
    return false;
  }
  YAML::SaveConfigToFile(config, dumpFolder + "/user_state_detection_config.yaml",
                         {"model_path", "weights_path", "is_encrypted", "log_dir_path", "dump_folder", "output_path",
                          "on_device_config_path", "scene_detector_path"});

  if (!InitUserMovementDetection(config)) return false;
  OMB_LOG_INFO("User State Detector initialized");

  const bool collect = read["enable_ap_failure_detection"].IsDefined() && read["enable_ap_failure_detection"].as<bool>();
  if (collect) {
    OMB_LOG_INFO("Enabling AP Failure Detection");
    auto handler = std::make_unique<DataCollection::APDetectionFailureHandler>();
    if (!handler->Initialize(read["ap_failure_detection"])) {
      OMB_LOG_CRITICAL("Failed to initialize AP Failure Detection");
      return false;
    }
    DataCollection::DataCollectionService::GetInstance().RegisterHandler("ap_failure", std::move(handler));
  }
  running_.store(true);
  return true;
}

}  // namespace Ombrivance::Algorithms::UserStateDetection

namespace YAML {
bool convert<Ombrivance::Algorithms::UserStateDetection::UserStateDetectorConfig>::decode(
    const Node& node, Ombrivance::Algorithms::UserStateDetection::UserStateDetectorConfig& out) {
  // Missing keys are reported and keep the initial values.
  DecodeValue(out.headset_dof_mode, node, "headset_dof_mode");
  DecodeValue(out.vidor_imu_calibration, node, "vidor_imu_calibration");
  return true;
}
}  // namespace YAML
