/* Screen tracker: the laptop screen's pose in the head tracker's world frame (client axes), found
 * in the left headset camera while still-card shows the tracking pattern on the laptop. Status
 * results are 0 success and 1 failure; no function lets an exception escape. */
#ifndef QUORVANE_PERCEPTION_SCREEN_TRACKER_H
#define QUORVANE_PERCEPTION_SCREEN_TRACKER_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif
typedef struct ScreenTrackerHandle ScreenTrackerHandle;

/* 56 bytes, little-endian. */
typedef struct ScreenPose {
  float position[3];          /* metres */
  float rotation[4];          /* quaternion x, y, z, w */
  float confidence;           /* 0 .. 1 */
  uint64_t timestamp_ns;      /* last processed camera frame; 0 before the first */
  float heading_motion_deg;   /* 0 without a motion detector */
  float position_motion_m;    /* 0 without a motion detector */
  int32_t is_static;          /* 1 while the screen stands still, else 0 */
  int32_t target_fps;         /* current frame-rate target, truncated */
} ScreenPose;

/* Runs on the camera pipeline's worker after every frame whose pose has a confidence above 0. */
typedef void (*ScreenPoseCallback)(ScreenPose pose);
#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(ScreenPose) == 56, "ScreenPose layout");
static_assert(offsetof(ScreenPose, rotation) == 12, "ScreenPose layout");
static_assert(offsetof(ScreenPose, confidence) == 28, "ScreenPose layout");
static_assert(offsetof(ScreenPose, timestamp_ns) == 32, "ScreenPose layout");
static_assert(offsetof(ScreenPose, heading_motion_deg) == 40, "ScreenPose layout");
static_assert(offsetof(ScreenPose, position_motion_m) == 44, "ScreenPose layout");
static_assert(offsetof(ScreenPose, is_static) == 48, "ScreenPose layout");
static_assert(offsetof(ScreenPose, target_fps) == 52, "ScreenPose layout");
#endif

QV_PERCEPTION_API ScreenTrackerHandle* create_screen_tracker(void);
/* Stops the tracker first; NULL is allowed. */
QV_PERCEPTION_API void free_screen_tracker(ScreenTrackerHandle* handle);
/* config: YAML text merged over the built-in screen tracking document; needs debug_mode. */
QV_PERCEPTION_API int32_t initialize_screen_tracker(ScreenTrackerHandle* handle, const char* config);
/* 0 without starting anything while the lid is closed. */
QV_PERCEPTION_API int32_t start_screen_tracker(ScreenTrackerHandle* handle);
QV_PERCEPTION_API int32_t stop_screen_tracker(ScreenTrackerHandle* handle);
QV_PERCEPTION_API int32_t get_screen_pose(ScreenTrackerHandle* handle, ScreenPose* pose);
/* One callback for every tracker of the process; NULL clears it. */
QV_PERCEPTION_API void register_screen_pose_callback(ScreenPoseCallback callback);
/* params: YAML text whose top level holds the motion detector's keys. */
QV_PERCEPTION_API int32_t set_motion_detector_params(ScreenTrackerHandle* handle, const char* params);
/* 1 turns vehicle mode on, any other value off. */
QV_PERCEPTION_API int32_t set_ap_mode(ScreenTrackerHandle* handle, int32_t mode);
QV_PERCEPTION_API int32_t set_confidence(ScreenTrackerHandle* handle, float value);
QV_PERCEPTION_API int32_t set_radial_distortion_threshold(ScreenTrackerHandle* handle, float value);

#endif /* QUORVANE_PERCEPTION_SCREEN_TRACKER_H */
