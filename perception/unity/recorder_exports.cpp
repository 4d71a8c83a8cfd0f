#include <yaml-cpp/yaml.h>

#include "logger/logger.h"
#include "quorvane/perception_recording.h"
#include "tools/cv_recorder/csv_async_writer.h"
#include "tools/cv_recorder/cv_recorder.h"
#include "unity/guarded.h"

using Ombrivance::Guarded;
using Ombrivance::Tools::CSVAsyncWriter;
using Ombrivance::Tools::CVRecorder;

struct CVRecorderHandle {
  CVRecorder recorder;
};

QV_PERCEPTION_API CVRecorderHandle* create_recorder(void) {
  return Guarded("create_recorder", static_cast<CVRecorderHandle*>(nullptr), [] {
    OMB_LOG_INFO("Creating CV recorder");
    return new CVRecorderHandle();
  });
}

QV_PERCEPTION_API void free_recorder(CVRecorderHandle* handle) {
  Guarded("free_recorder", [&] {
    OMB_LOG_INFO("Freeing recorder Instance");
    delete handle;
  });
}

QV_PERCEPTION_API int32_t initialize_recorder(CVRecorderHandle* handle, const char* config) {
  if (handle == nullptr) return 1;
  return Guarded("initialize_recorder", 1, [&] {
    return handle->recorder.Initialize(YAML::Load(config ? config : "")) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t start_recording(CVRecorderHandle* handle, const char* config) {
  if (handle == nullptr) return 1;
  return Guarded("start_recording", 1, [&] {
    return handle->recorder.StartRecording(CVRecorder::BuildSessionConfig(config ? config : "")) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t stop_recording(CVRecorderHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("stop_recording", 1, [&] { return handle->recorder.StopRecording() ? 0 : 1; });
}

QV_PERCEPTION_API int32_t get_csv_writer_queue_size(void) {
  return Guarded("get_csv_writer_queue_size", 0, [] { return CSVAsyncWriter::GetQueueSize(); });
}
