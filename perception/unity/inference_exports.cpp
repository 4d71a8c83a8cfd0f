#include <exception>

#include "dnn_framework/openvino/utils/utils.h"
#include "logger/logger.h"
#include "quorvane/perception_inference.h"

QV_PERCEPTION_API int32_t is_npu_available(void) {
  try {
    return Ombrivance::Dnn::CheckOpenVINONPU() ? 0 : 1;
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("is_npu_available failed: {}", e.what());
  } catch (...) {
    OMB_LOG_ERROR("is_npu_available failed: unknown exception");
  }
  return 1;
}
