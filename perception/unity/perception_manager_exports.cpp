#include <yaml-cpp/yaml.h>

#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"
#include "unity/perception_manager.h"

using Ombrivance::Guarded;
using Ombrivance::Perception::PerceptionManager;

namespace {

PerceptionManager* ManagerOf(PerceptionManagerHandle* handle) { return reinterpret_cast<PerceptionManager*>(handle); }

}  // namespace

QV_PERCEPTION_API PerceptionManagerHandle* create_perception_manager(void) {
  return Guarded("create_perception_manager", nullptr,
                 [] { return reinterpret_cast<PerceptionManagerHandle*>(new PerceptionManager()); });
}

QV_PERCEPTION_API void free_perception_manager(PerceptionManagerHandle* handle) {
  Guarded("free_perception_manager", [&] {
    OMB_LOG_INFO("==> Freeing perception manager instance");
    delete ManagerOf(handle);
  });
}

QV_PERCEPTION_API int32_t initialize_perception_manager(PerceptionManagerHandle* handle, const char* config) {
  if (handle == nullptr || config == nullptr) return 1;
  return Guarded("initialize_perception_manager", 1, [&] {
    const YAML::Node document = YAML::Load(config);
    return ManagerOf(handle)->Initialize(document) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t start_perception_manager(PerceptionManagerHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("start_perception_manager", 1, [&] { return ManagerOf(handle)->Start() ? 0 : 1; });
}

QV_PERCEPTION_API int32_t stop_perception_manager(PerceptionManagerHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("stop_perception_manager", 1, [&] { return ManagerOf(handle)->Stop() ? 0 : 1; });
}
