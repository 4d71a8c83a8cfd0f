#include "tools/logcat_recorder/logcat_recorder.h"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "logger/logger.h"
#include "utils/process_utils/process_wrapper.h"
#include "utils/yaml/yaml_utils.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/strings.h"

using namespace w32;

namespace YAML {
bool convert<Ombrivance::Tools::LogcatRecorder::Config>::decode(const Node& node,
                                                                 Ombrivance::Tools::LogcatRecorder::Config& c) {
  DecodeValue(c.logcat_params, node, "logcat_params");
  return DecodeValue(c.logcat_file_path, node, "logcat_file_path") &&
         DecodeValue(c.logcat_from_recording_start, node, "logcat_from_recording_start");
}
}  // namespace YAML

namespace Ombrivance::Tools {

LogcatRecorder::LogcatRecorder() {
  job_ = CreateJobObjectW(nullptr, nullptr);
  if (!job_) throw std::runtime_error("CreateJobObject() failed");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job_);
    job_ = nullptr;
    throw std::runtime_error("SetInformationJobObject() failed");
  }
}

LogcatRecorder::~LogcatRecorder() {
  if (job_) {
    Stop();
    OMB_LOG_INFO("Logcat recorder destroyed");
    TerminateJobObject(job_, 1);
    CloseHandle(job_);
  }
}

bool LogcatRecorder::Initialize(const YAML::Node& config) {
  if (!config.IsDefined()) throw YAML::InvalidNode("logcat_recorder");
  config_ = config.as<Config>();
  return true;
}

std::vector<std::string> LogcatRecorder::Arguments() const {
  std::vector<std::string> args;
  std::istringstream params(config_.logcat_params);
  for (std::string word; params >> word;) args.push_back(word);
  args.insert(args.end(), {"-f", config_.logcat_file_path});
  if (config_.logcat_from_recording_start) args.insert(args.end(), {"-T", "1"});
  return args;
}

bool LogcatRecorder::Start() {
  DWORD error = 0;
  const std::u16string file = ToUtf16(config_.logcat_file_path);
  if (!DeleteFileW(file.c_str())) {
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) error = e;
  }
  std::string shown = fmt::format("logcat {} -f {}", config_.logcat_params, config_.logcat_file_path);
  if (config_.logcat_from_recording_start) shown += " -T 1";
  OMB_LOG_INFO("Starting logcat recorder with {}", shown);

  const auto exe = Utils::FindExecutable("logcat", Utils::Env("PATH"), Utils::Env("PATHEXT"), Utils::IsExecutableFile);
  if (!exe) {
    if (error == 0) error = ERROR_FILE_NOT_FOUND;
  } else {
    Utils::ProcessWrapper::Config pc;
    pc.exe = *exe;
    pc.args = Arguments();
    pc.streams = Utils::ProcessWrapper::Streams::kNone;
    pc.job = job_;
    Utils::ProcessWrapper reader;
    reader.Initialize(pc);
    const bool started = reader.Start();
    if (reader.LastError() != 0 && error == 0) error = reader.LastError();
    // Detached: the reader runs on until the group ends.
    if (started) reader.Release();
  }
  if (error != 0) {
    OMB_LOG_ERROR("Failed to start logcat recorder, {}", Utils::ErrorText(error));
    return false;
  }
  return true;
}

bool LogcatRecorder::Stop() {
  OMB_LOG_INFO("Terminating logcat recorder");
  if (!TerminateJobObject(job_, 1)) {
    const DWORD e = GetLastError();
    if (e != 0) {
      OMB_LOG_ERROR("Failed to stop logcat recorder, {}", Utils::ErrorText(e));
      return false;
    }
  }
  return true;
}

}  // namespace Ombrivance::Tools
