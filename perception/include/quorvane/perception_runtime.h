/* Perception manager and clocks. Status results are 0 success and 1 failure (a null handle is
 * a failure); no function lets an exception escape. */
#ifndef QUORVANE_PERCEPTION_RUNTIME_H
#define QUORVANE_PERCEPTION_RUNTIME_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif
typedef struct PerceptionManagerHandle PerceptionManagerHandle;
#ifdef __cplusplus
}
#endif

/* Perception manager */
QV_PERCEPTION_API PerceptionManagerHandle* create_perception_manager(void);
/* Stops and destroys the manager; NULL is allowed. */
QV_PERCEPTION_API void free_perception_manager(PerceptionManagerHandle* handle);
/* The session document as YAML text ("session_path", "cv_pipelines", "metrics_collector"). */
QV_PERCEPTION_API int32_t initialize_perception_manager(PerceptionManagerHandle* handle, const char* config);
QV_PERCEPTION_API int32_t start_perception_manager(PerceptionManagerHandle* handle);
QV_PERCEPTION_API int32_t stop_perception_manager(PerceptionManagerHandle* handle);

/* Clocks, nanoseconds. The differences are means of eight paired readings. */
QV_PERCEPTION_API int64_t get_clock_monotonic_ns(void);
QV_PERCEPTION_API int64_t get_clock_bootime_ns(void);
/* monotonic minus system */
QV_PERCEPTION_API int64_t get_system_to_monotonic_clock_diff(void);
/* monotonic minus boot time */
QV_PERCEPTION_API int64_t get_monotonic_to_bootime_clock_diff(void);

#endif /* QUORVANE_PERCEPTION_RUNTIME_H */
