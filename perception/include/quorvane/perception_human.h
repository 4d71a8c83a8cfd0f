/* Human detector: the people around the user seen by the left headset camera, placed in the
 * client's world frame and tracked over time. Status results are 0 success and 1 failure; no
 * function lets an exception escape. */
#ifndef QUORVANE_PERCEPTION_HUMAN_H
#define QUORVANE_PERCEPTION_HUMAN_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif
typedef struct HumanDetectorHandle HumanDetectorHandle;

/* Position in metres in the client's world frame; the rotation is always (0, 0, 0, 1). */
typedef struct HumanPose {
  float x, y, z;
  float qx, qy, qz, qw;
} HumanPose;

/* count: every person tracked; only the first min(count, 4) poses are written, most confident first. */
typedef struct HumanPoses {
  uint32_t count;
  HumanPose poses[4];
} HumanPoses;
#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(HumanPose) == 28, "HumanPose layout");
static_assert(offsetof(HumanPose, qx) == 12, "HumanPose layout");
static_assert(offsetof(HumanPose, qw) == 24, "HumanPose layout");
static_assert(sizeof(HumanPoses) == 116, "HumanPoses layout");
static_assert(offsetof(HumanPoses, poses) == 4, "HumanPoses layout");
#endif

QV_PERCEPTION_API HumanDetectorHandle* create_human_detector(void);
/* config: YAML text merged over the built-in document; on success the detector follows the default
 * camera pipeline. A subscribed handle leaves the pipeline while it is set up again. */
QV_PERCEPTION_API int32_t initialize_human_detector(HumanDetectorHandle* handle, const char* config);
/* 0 when at least one person is tracked, 1 (entries untouched) when none is. */
QV_PERCEPTION_API int32_t get_human_pose(HumanDetectorHandle* handle, HumanPoses* poses);
/* Leaves the pipeline, then destroys the detector; NULL is allowed. */
QV_PERCEPTION_API void free_human_detector(HumanDetectorHandle* handle);

#endif /* QUORVANE_PERCEPTION_HUMAN_H */
