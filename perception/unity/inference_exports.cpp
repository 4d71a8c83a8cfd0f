#include "dnn_framework/openvino/utils/utils.h"
#include "quorvane/perception_inference.h"
#include "unity/guarded.h"

using Ombrivance::Guarded;

QV_PERCEPTION_API int32_t is_npu_available(void) {
  return Guarded("is_npu_available", 1, [] { return Ombrivance::Dnn::CheckOpenVINONPU() ? 0 : 1; });
}
