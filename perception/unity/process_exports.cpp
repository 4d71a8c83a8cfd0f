#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "logger/logger.h"
#include "quorvane/perception_utils.h"
#include "unity/guarded.h"
#include "utils/process_utils/process_wrapper.h"

using Ombrivance::Guarded;
using Ombrivance::Utils::ProcessWrapper;

struct ProcessHandle {
  ProcessWrapper wrapper;
  ProcessOutputCallback callback = nullptr;
};

QV_PERCEPTION_API ProcessHandle* create_process(void) {
  return Guarded("create_process", nullptr, [] {
    OMB_LOG_INFO("Creating process instance");
    return new ProcessHandle();
  });
}

QV_PERCEPTION_API void free_process(ProcessHandle* handle) {
  Guarded("free_process", [&] {
    OMB_LOG_INFO("Freeing process instance");
    delete handle;
  });
}

QV_PERCEPTION_API void set_output_callback(ProcessHandle* handle, ProcessOutputCallback callback) {
  if (handle != nullptr) handle->callback = callback;
}

QV_PERCEPTION_API int initialize_process(ProcessHandle* handle, const char* config) {
  if (handle == nullptr || config == nullptr) return 1;
  return Guarded("initialize_process", 1, [&] {
    YAML::Node node = YAML::Load(config);
    if (!node.IsMap() || !node["exe"] || !node["working_dir"] || !node["args"]) return 1;
    ProcessWrapper::Config c;
    c.exe = node["exe"].as<std::string>();
    c.working_dir = node["working_dir"].as<std::string>();
    c.args = node["args"].as<std::vector<std::string>>();
    if (ProcessOutputCallback cb = handle->callback)
      c.on_output = [cb](const std::string& line) { cb(line.c_str()); };
    return handle->wrapper.Initialize(c) ? 0 : 1;
  });
}

QV_PERCEPTION_API int start_process(ProcessHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("start_process", 1, [&] { return handle->wrapper.Start() ? 0 : 1; });
}

QV_PERCEPTION_API int process_input(ProcessHandle* handle, const char* text) {
  if (handle == nullptr || text == nullptr) return 1;
  return Guarded("process_input", 1, [&] { return handle->wrapper.ProcessInput(text) ? 0 : 1; });
}

QV_PERCEPTION_API int wait_for_exit(ProcessHandle* handle, int32_t* exit_code) {
  if (handle == nullptr || exit_code == nullptr) return 1;
  return Guarded("wait_for_exit", 1, [&] {
    *exit_code = handle->wrapper.WaitForExit();
    return 0;
  });
}

QV_PERCEPTION_API int shutdown_process(ProcessHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("shutdown_process", 1, [&] { return handle->wrapper.Shutdown() ? 0 : 1; });
}
