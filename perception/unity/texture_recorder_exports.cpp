#include <yaml-cpp/yaml.h>

#include <opencv2/core.hpp>

#include "logger/logger.h"
#include "quorvane/perception_recording.h"
#include "tools/texture_video_recorder/texture_video_recorder.h"
#include "unity/guarded.h"

using Ombrivance::Guarded;
using Ombrivance::Tools::TextureVideoRecorder;

struct TextureRecorderHandle {
  TextureVideoRecorder recorder;
};

QV_PERCEPTION_API TextureRecorderHandle* create_texture_recorder(void) {
  return Guarded("create_texture_recorder", static_cast<TextureRecorderHandle*>(nullptr), [] {
    OMB_LOG_INFO("===> Creating Texture recorder");
    return new TextureRecorderHandle();
  });
}

QV_PERCEPTION_API void free_texture_recorder(TextureRecorderHandle* handle) {
  Guarded("free_texture_recorder", [&] {
    OMB_LOG_INFO("Freeing Texture recorder Instance");
    delete handle;
  });
}

QV_PERCEPTION_API int32_t initialize_texture_recorder(TextureRecorderHandle* handle, const char* config) {
  if (handle == nullptr) return 1;
  return Guarded("initialize_texture_recorder", 1, [&] {
    return handle->recorder.Initialize(YAML::Load(config ? config : "")) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t start_texture_recording(TextureRecorderHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("start_texture_recording", 1, [&] {
    OMB_LOG_INFO("===> Starting Texture Recorder");
    return handle->recorder.Start() ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t stop_texture_recording(TextureRecorderHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("stop_texture_recording", 1, [&] { return handle->recorder.Stop() ? 0 : 1; });
}

QV_PERCEPTION_API int32_t record_texture_frame(TextureRecorderHandle* handle, const void* pixels, const char* text) {
  if (handle == nullptr || pixels == nullptr) return 1;
  return Guarded("record_texture_frame", 1, [&] {
    const auto& c = handle->recorder.GetConfig();
    const cv::Mat image(c.texture_height, c.texture_width, c.texture_type, const_cast<void*>(pixels));
    handle->recorder.RecordFrame(image, text ? text : "");
    return 0;
  });
}
