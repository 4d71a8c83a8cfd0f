#include <exception>

#include <yaml-cpp/yaml.h>

#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/perception_manager.h"

using Ombrivance::Perception::PerceptionManager;

namespace {

PerceptionManager* ManagerOf(PerceptionManagerHandle* handle) { return reinterpret_cast<PerceptionManager*>(handle); }

// Runs an export body; anything thrown becomes a failed call with one error line.
template <typename Body>
int32_t Guarded(const char* exportName, Body&& body) {
  try {
    return body() ? 0 : 1;
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("{} failed: {}", exportName, e.what());
  } catch (...) {
    OMB_LOG_ERROR("{} failed: unknown exception", exportName);
  }
  return 1;
}

}  // namespace

QV_PERCEPTION_API PerceptionManagerHandle* create_perception_manager(void) {
  try {
    return reinterpret_cast<PerceptionManagerHandle*>(new PerceptionManager());
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("create_perception_manager failed: {}", e.what());
  } catch (...) {
    OMB_LOG_ERROR("create_perception_manager failed: unknown exception");
  }
  return nullptr;
}

QV_PERCEPTION_API void free_perception_manager(PerceptionManagerHandle* handle) {
  try {
    OMB_LOG_INFO("==> Freeing perception manager instance");
    delete ManagerOf(handle);
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("free_perception_manager failed: {}", e.what());
  } catch (...) {
    OMB_LOG_ERROR("free_perception_manager failed: unknown exception");
  }
}

QV_PERCEPTION_API int32_t initialize_perception_manager(PerceptionManagerHandle* handle, const char* config) {
  if (handle == nullptr || config == nullptr) return 1;
  return Guarded("initialize_perception_manager", [&] {
    const YAML::Node document = YAML::Load(config);
    return ManagerOf(handle)->Initialize(document);
  });
}

QV_PERCEPTION_API int32_t start_perception_manager(PerceptionManagerHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("start_perception_manager", [&] { return ManagerOf(handle)->Start(); });
}

QV_PERCEPTION_API int32_t stop_perception_manager(PerceptionManagerHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("stop_perception_manager", [&] { return ManagerOf(handle)->Stop(); });
}
