/* Inference hardware: whether the machine offers the Intel NPU the library's models prefer. */
#ifndef QUORVANE_PERCEPTION_INFERENCE_H
#define QUORVANE_PERCEPTION_INFERENCE_H

#include <stdint.h>

#include "quorvane/perception_api.h"

/* 0 when OpenVINO lists a device named "NPU", 1 otherwise (also when the query fails). */
QV_PERCEPTION_API int32_t is_npu_available(void);

#endif /* QUORVANE_PERCEPTION_INFERENCE_H */
