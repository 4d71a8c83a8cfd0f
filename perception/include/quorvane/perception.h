/* C interface of libquorvane-perception-unity. Every function returns 0 on success and 1 on
 * failure unless stated otherwise; none lets an exception escape. */
#ifndef QUORVANE_PERCEPTION_H
#define QUORVANE_PERCEPTION_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* level 0 trace … 5 critical; logger name; function; source file; line; formatted text.
 * The strings are valid only during the call. */
typedef void (*LogCallback)(int level, const char* logger_name, const char* function_name,
                            const char* file_name, int line, const char* message);

/* First argument of every update_ export. */
typedef struct UnityFrameHeader {
  int64_t original_timestamp_ns;
  int64_t timestamp_us;
  int64_t original_frame_id;
  int64_t unity_frame_id; /* the client's frame number */
} UnityFrameHeader;

/* camera: 0 none, 1 left, 2 right, 3 left and right, 4 RGB. Pixels are 8-bit grey, rows packed. */
typedef struct UnityCameraInfo {
  int32_t camera;
  int32_t width;
  int32_t height;
  int32_t gain;
  int32_t exposure_time;
} UnityCameraInfo;

typedef struct UncalibratedSampleRecord {
  int64_t timestamp;
  float x, y, z;
  float bias_x, bias_y, bias_z;
} UncalibratedSampleRecord;

typedef struct CalibratedSampleRecord {
  int64_t timestamp;
  float x, y, z;
  uint8_t status;
} CalibratedSampleRecord;

typedef void (*SensorSampleCallback)(int32_t sensor_type, const void* record);

#ifdef __cplusplus
}
#include <cstddef>
/* The client lays these records out by hand. */
static_assert(sizeof(UnityFrameHeader) == 32, "UnityFrameHeader layout");
static_assert(offsetof(UnityFrameHeader, timestamp_us) == 8, "UnityFrameHeader layout");
static_assert(offsetof(UnityFrameHeader, original_frame_id) == 16, "UnityFrameHeader layout");
static_assert(offsetof(UnityFrameHeader, unity_frame_id) == 24, "UnityFrameHeader layout");
static_assert(sizeof(UnityCameraInfo) == 20, "UnityCameraInfo layout");
static_assert(offsetof(UnityCameraInfo, width) == 4, "UnityCameraInfo layout");
static_assert(offsetof(UnityCameraInfo, height) == 8, "UnityCameraInfo layout");
static_assert(offsetof(UnityCameraInfo, gain) == 12, "UnityCameraInfo layout");
static_assert(offsetof(UnityCameraInfo, exposure_time) == 16, "UnityCameraInfo layout");
static_assert(sizeof(UncalibratedSampleRecord) == 32, "UncalibratedSampleRecord layout");
static_assert(offsetof(UncalibratedSampleRecord, x) == 8, "UncalibratedSampleRecord layout");
static_assert(offsetof(UncalibratedSampleRecord, z) == 16, "UncalibratedSampleRecord layout");
static_assert(offsetof(UncalibratedSampleRecord, bias_x) == 20, "UncalibratedSampleRecord layout");
static_assert(offsetof(UncalibratedSampleRecord, bias_z) == 28, "UncalibratedSampleRecord layout");
static_assert(sizeof(CalibratedSampleRecord) == 24, "CalibratedSampleRecord layout");
static_assert(offsetof(CalibratedSampleRecord, x) == 8, "CalibratedSampleRecord layout");
static_assert(offsetof(CalibratedSampleRecord, z) == 16, "CalibratedSampleRecord layout");
static_assert(offsetof(CalibratedSampleRecord, status) == 20, "CalibratedSampleRecord layout");
#endif

/* Library */
QV_PERCEPTION_API const char* get_version(void);

/* Logging */
QV_PERCEPTION_API void native_register_log_callbacks(LogCallback callback);

/* Sensor feed: 0 accepted (published, or nobody listens), 1 rejected. */
QV_PERCEPTION_API int32_t initialize_sensor_hub(void);
QV_PERCEPTION_API int32_t update_headpose(const UnityFrameHeader* header, const float position[3],
                                          const float rotation[4]);
QV_PERCEPTION_API int32_t update_headset_magnetometer(const UnityFrameHeader* header, const float magnetometer[3]);
QV_PERCEPTION_API int32_t update_headset_imu(const UnityFrameHeader* header, const float gyroscope[3],
                                             const float accelerometer[3]);
QV_PERCEPTION_API int32_t update_headset_imu_calibration(const UnityFrameHeader* header,
                                                         const float linear_velocity[3],
                                                         const float angular_velocity[3], const float acc_bias[3],
                                                         const float gyro_bias[3]);
QV_PERCEPTION_API int32_t update_camera_frame(const UnityFrameHeader* header, const UnityCameraInfo* info,
                                              const uint8_t* pixels);
QV_PERCEPTION_API int32_t update_camera_frames(const UnityFrameHeader* header, const UnityCameraInfo* info,
                                               const uint8_t* pixels);

/* Sensor readers: raw sample streams (types 0-2 uncalibrated, 100-102 calibrated). */
QV_PERCEPTION_API int32_t initialize_sensor_reader(void);
QV_PERCEPTION_API int32_t register_uncalibrated_callback(int32_t sensor_type, SensorSampleCallback callback);
QV_PERCEPTION_API int32_t register_calibrated_callback(int32_t sensor_type, SensorSampleCallback callback);

/* Child processes, file signatures and disk sizes. */
#include "quorvane/perception_utils.h"
#include "quorvane/perception_runtime.h"
#include "quorvane/perception_headpose.h"
#include "quorvane/perception_inference.h"
#include "quorvane/perception_recording.h"
#include "quorvane/perception_hand_swipe.h"
#include "quorvane/perception_screen_tracker.h"
#include "quorvane/perception_user_state.h"
#include "quorvane/perception_human.h"

#endif /* QUORVANE_PERCEPTION_H */
