/* Recording: a sensor session of the glasses into a folder (CSV files per sensor, both cameras as
 * encrypted videos or raw image files). Status results are 0 success and 1 failure; a null
 * handle gives 1. */
#ifndef QUORVANE_PERCEPTION_RECORDING_H
#define QUORVANE_PERCEPTION_RECORDING_H

#include <stdint.h>

#include "quorvane/perception_api.h"

typedef struct CVRecorderHandle CVRecorderHandle;

QV_PERCEPTION_API CVRecorderHandle* create_recorder(void);
QV_PERCEPTION_API void free_recorder(CVRecorderHandle* handle);
/* Accepts any YAML text; keeps nothing of it. */
QV_PERCEPTION_API int32_t initialize_recorder(CVRecorderHandle* handle, const char* config);
/* The YAML text is laid over the built-in "recorder_config.yaml". */
QV_PERCEPTION_API int32_t start_recording(CVRecorderHandle* handle, const char* config);
QV_PERCEPTION_API int32_t stop_recording(CVRecorderHandle* handle);
/* Lines waiting in the queue shared by every CSV file of the process; 0 before the first. */
QV_PERCEPTION_API int32_t get_csv_writer_queue_size(void);

/* Texture recorder: the client's RGBA texture frames (texture_type 24 only), with optional lines of
 * text burnt in, piped raw into an ffmpeg child. A null pixel buffer gives 1. */
typedef struct TextureRecorderHandle TextureRecorderHandle;

QV_PERCEPTION_API TextureRecorderHandle* create_texture_recorder(void);
QV_PERCEPTION_API void free_texture_recorder(TextureRecorderHandle* handle);
QV_PERCEPTION_API int32_t initialize_texture_recorder(TextureRecorderHandle* handle, const char* config);
QV_PERCEPTION_API int32_t start_texture_recording(TextureRecorderHandle* handle);
QV_PERCEPTION_API int32_t stop_texture_recording(TextureRecorderHandle* handle);
/* Copies texture_height x texture_width pixels; "\n" separates the overlay's lines (null: none).
 * 0 whether or not the frame was queued. */
QV_PERCEPTION_API int32_t record_texture_frame(TextureRecorderHandle* handle, const void* pixels, const char* text);

#endif /* QUORVANE_PERCEPTION_RECORDING_H */
