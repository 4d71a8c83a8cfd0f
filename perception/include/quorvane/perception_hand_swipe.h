/* Hand-swipe detector: horizontal swipes of the right or left hand seen by the right headset
 * camera, delivered by polling or through one process-wide callback. Status results are 0
 * success and 1 failure; no function lets an exception escape. */
#ifndef QUORVANE_PERCEPTION_HAND_SWIPE_H
#define QUORVANE_PERCEPTION_HAND_SWIPE_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif
typedef struct HandSwipeDetectorHandle HandSwipeDetectorHandle;

/* hand: 0 right, 1 left; direction: 0 towards the image's right, 1 towards its left;
 * angle_deg in [0, 360): 0 up, 90 right, 180 down, 270 left; timestamp_ns: the frame that
 * completed the swipe. */
typedef struct HandSwipeResult {
  int32_t hand;
  int32_t direction;
  float angle_deg;
  float velocity_mps;
  int64_t timestamp_ns;
} HandSwipeResult;

/* Runs on the camera pipeline's worker; the record is valid only during the call. */
typedef void (*HandSwipeCallback)(const HandSwipeResult* result);
#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(HandSwipeResult) == 24, "HandSwipeResult layout");
static_assert(offsetof(HandSwipeResult, direction) == 4, "HandSwipeResult layout");
static_assert(offsetof(HandSwipeResult, angle_deg) == 8, "HandSwipeResult layout");
static_assert(offsetof(HandSwipeResult, velocity_mps) == 12, "HandSwipeResult layout");
static_assert(offsetof(HandSwipeResult, timestamp_ns) == 16, "HandSwipeResult layout");
#endif

QV_PERCEPTION_API HandSwipeDetectorHandle* create_hand_swipe_detector(void);
/* config: YAML text merged over the built-in hand tracker document. */
QV_PERCEPTION_API int32_t initialize_hand_swipe_detector(HandSwipeDetectorHandle* handle, const char* config);
/* Subscribes to the default camera pipeline; 1 without one, or when already started. */
QV_PERCEPTION_API int32_t start_hand_swipe_detector(HandSwipeDetectorHandle* handle);
QV_PERCEPTION_API int32_t stop_hand_swipe_detector(HandSwipeDetectorHandle* handle);
QV_PERCEPTION_API int32_t shutdown_hand_swipe_detector(HandSwipeDetectorHandle* handle);
/* 0 and the pending swipe copied out; 1, nothing written, when none is pending. */
QV_PERCEPTION_API int32_t get_hand_swipe_results(HandSwipeDetectorHandle* handle, HandSwipeResult* result);
/* Replaces the one callback of the process; NULL clears it. */
QV_PERCEPTION_API void register_hand_swipe_callback(HandSwipeCallback callback);
/* Stops the detector first; NULL is allowed. */
QV_PERCEPTION_API void free_hand_swipe_detector(HandSwipeDetectorHandle* handle);

#endif /* QUORVANE_PERCEPTION_HAND_SWIPE_H */
