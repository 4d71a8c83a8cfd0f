/* Perception utilities exported to the client: child processes, file signatures, disk sizes.
 * Status results are 0 success and 1 failure; sizes are whole MiB with 0 on failure. */
#ifndef QUORVANE_PERCEPTION_UTILS_H
#define QUORVANE_PERCEPTION_UTILS_H

#include <stdint.h>

#include "quorvane/perception_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One line of a child's output, without its line feed; valid only during the call, made on the
 * child's reader thread. */
typedef void (*ProcessOutputCallback)(const char* line);
typedef struct ProcessHandle ProcessHandle;

#ifdef __cplusplus
}
#endif

/* Child processes */
QV_PERCEPTION_API ProcessHandle* create_process(void);
QV_PERCEPTION_API void free_process(ProcessHandle* handle);
/* Taken by the next initialize_process. */
QV_PERCEPTION_API void set_output_callback(ProcessHandle* handle, ProcessOutputCallback callback);
/* YAML map with "exe", "working_dir" and "args" (a sequence of strings). */
QV_PERCEPTION_API int initialize_process(ProcessHandle* handle, const char* config);
QV_PERCEPTION_API int start_process(ProcessHandle* handle);
QV_PERCEPTION_API int process_input(ProcessHandle* handle, const char* text);
QV_PERCEPTION_API int wait_for_exit(ProcessHandle* handle, int32_t* exit_code);
QV_PERCEPTION_API int shutdown_process(ProcessHandle* handle);

/* File signatures under the model key */
QV_PERCEPTION_API int sign_file(const char* path);
QV_PERCEPTION_API int verify_file_signature(const char* path, const char* signature);

/* Sizes */
QV_PERCEPTION_API int64_t get_available_space_mb(const char* path);
QV_PERCEPTION_API int64_t get_largest_directory_size_mb(const char* path);
QV_PERCEPTION_API int64_t get_directory_size_mb(const char* path);
QV_PERCEPTION_API int64_t get_file_size_mb(const char* path);

#endif /* QUORVANE_PERCEPTION_UTILS_H */
