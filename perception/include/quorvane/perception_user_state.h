/* User-state detector: whether the user is on the go (from the head poses the client feeds), a
 * one-shot check of the camera for the inside of a vehicle, and the report of a wrong verdict as
 * signed and encrypted evidence. Status results are 0 success and 1 failure; no function lets an
 * exception escape. */
#ifndef QUORVANE_PERCEPTION_USER_STATE_H
#define QUORVANE_PERCEPTION_USER_STATE_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif
typedef struct UserStateDetectorHandle UserStateDetectorHandle;

/* 0 not on the go, 1 on the go. Called on the thread that feeds the head pose, once per change. */
typedef void (*UserStateCallback)(int32_t user_state);
/* The timestamp (ns) of the camera frame classified as a vehicle; on the camera pipeline's worker. */
typedef void (*APDetectedCallback)(uint64_t timestamp);

/* Failure types of handle_ap_failure. */
#define QV_AP_FAILURE_INVALID 0u
#define QV_AP_FAILURE_MANUAL_ON 1u
#define QV_AP_FAILURE_MANUAL_OFF 2u
#ifdef __cplusplus
}
#endif

QV_PERCEPTION_API UserStateDetectorHandle* create_user_state_detector(void);
/* Drops the detector's subscriptions first; NULL is allowed. */
QV_PERCEPTION_API void free_user_state_detector(UserStateDetectorHandle* handle);
/* config: YAML text merged over the built-in document; it must name a dump_folder. */
QV_PERCEPTION_API int32_t initialize_user_state_detector(UserStateDetectorHandle* handle, const char* config);
/* Writes the current state (0 before any head pose). */
QV_PERCEPTION_API int32_t get_user_state(UserStateDetectorHandle* handle, int32_t* user_state);
/* A NULL callback registers nothing. Callbacks cannot be removed. */
QV_PERCEPTION_API int32_t register_ap_detected_callback(UserStateDetectorHandle* handle, APDetectedCallback callback);
QV_PERCEPTION_API int32_t register_user_state_detected_callback(UserStateDetectorHandle* handle,
                                                                UserStateCallback callback);
/* Replaces the on-the-go settings with the YAML text as given (not merged). */
QV_PERCEPTION_API int32_t set_user_state_parameters(UserStateDetectorHandle* handle, const char* parameters);
QV_PERCEPTION_API int32_t reset_ap_detection(UserStateDetectorHandle* handle);
/* Classifies the next camera frame; 0 even when no camera pipeline exists yet. */
QV_PERCEPTION_API int32_t check_ap_scene(UserStateDetectorHandle* handle);
/* Reports the last classified frame as a wrong verdict of the given QV_AP_FAILURE_* type. */
QV_PERCEPTION_API int32_t handle_ap_failure(UserStateDetectorHandle* handle, uint32_t failure_type);

#endif /* QUORVANE_PERCEPTION_USER_STATE_H */
