/* Head-pose tracker: orientation of the glasses from the headset IMU frames the client feeds
 * with update_headset_imu. Status results are 0 success and 1 failure; no function lets an
 * exception escape. */
#ifndef QUORVANE_PERCEPTION_HEADPOSE_H
#define QUORVANE_PERCEPTION_HEADPOSE_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif
typedef struct HeadposeTrackerHandle HeadposeTrackerHandle;
#ifdef __cplusplus
}
#endif

/* A new tracker; it reports nothing until initialised and fed. */
QV_PERCEPTION_API HeadposeTrackerHandle* create_headpose_tracker(void);
/* config: YAML text with "vidor_imu_calibration" and optionally "sensor_tracker", "dump_folder". */
QV_PERCEPTION_API int32_t initialize_headpose_tracker(HeadposeTrackerHandle* handle, const char* config);
/* timestamp_ns: the last IMU frame's time stamp; pose: position x, y, z (always 0), then the
 * rotation quaternion x, y, z, w, in the client's frame. 1, outputs untouched, before any frame. */
QV_PERCEPTION_API int32_t get_headpose(HeadposeTrackerHandle* handle, int64_t* timestamp_ns, float pose[7]);
/* NULL is allowed. */
QV_PERCEPTION_API void free_headpose_tracker(HeadposeTrackerHandle* handle);

#endif /* QUORVANE_PERCEPTION_HEADPOSE_H */
