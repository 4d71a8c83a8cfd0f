#include "utils/process_utils/process_wrapper.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_utils.h"
#include "w32/environment.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/clock.h"
#include "w32/sync.h"

using namespace w32;

namespace Ombrivance::Utils {

namespace {

bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

std::string ErrorText(DWORD code) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string Env(const char* name) {
  char small[1024];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) return {};
  if (n < sizeof small) return std::string(small, n);
  std::string big(n, '\0');
  n = GetEnvironmentVariableA(name, big.data(), n);
  big.resize(n);
  return big;
}

namespace {
std::string CurrentFolder() {
  char16_t buf[4096];
  DWORD n = GetCurrentDirectoryW(4096, buf);
  if (n == 0 || n >= 4096) return {};
  return ToUtf8(std::u16string_view(buf, n));
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(FsPathOf(path), ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  using std::filesystem::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}


// One end of an anonymous pipe with a read buffer for line reads.
class ProcessWrapper::Pipe {
 public:
  explicit Pipe(HANDLE h) : h_(h) {}
  ~Pipe() { Close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void Close() {
    if (IsValidHandle(h_)) CloseHandle(h_);
    h_ = nullptr;
  }
  bool IsOpen() const { return IsValidHandle(h_); }

  bool Write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD put = 0;
      if (!WriteFile(h_, p, chunk, &put, nullptr) || put == 0) return false;
      p += put;
      size -= put;
    }
    return true;
  }

  // One line up to a line feed (not included); a last line without one still counts.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      auto nl = buffer_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buffer_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      if (!Fill()) {
        if (pos_ < buffer_.size()) {
          line.assign(buffer_, pos_, std::string::npos);
          pos_ = buffer_.size();
          return true;
        }
        return false;
      }
    }
  }

  bool ReadExact(char* out, std::size_t size) {
    while (size > 0) {
      if (pos_ == buffer_.size() && !Fill()) return false;
      std::size_t n = std::min(size, buffer_.size() - pos_);
      std::copy_n(buffer_.data() + pos_, n, out);
      pos_ += n;
      out += n;
      size -= n;
    }
    return true;
  }

 private:
  bool Fill() {
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[4096];
    DWORD got = 0;
    if (!IsOpen() || !ReadFile(h_, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
    buffer_.append(chunk, got);
    return true;
  }

  HANDLE h_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Output lines read by the reader thread, waited for on the platform clock.
struct ProcessWrapper::LineQueue {
  std::mutex mutex;
  w32::CondVar cv;
  std::deque<std::string> lines;
  bool ended = false;
};

ProcessWrapper::ProcessWrapper() = default;

ProcessWrapper::~ProcessWrapper() {
  Shutdown();
  OMB_LOG_INFO("ProcessWrapper destroyed");
  JoinReader();
  if (IsValidHandle(process_)) {
    // Still attached only when the shut-down could not wait for it.
    TerminateProcess(process_, 1);
    CloseHandle(process_);
  }
  if (IsValidHandle(thread_)) CloseHandle(thread_);
  stdout_.reset();
  stdin_.reset();
}

bool ProcessWrapper::IsAttached() const { return IsValidHandle(process_); }

bool ProcessWrapper::Initialize(const Config& config) { return SetConfig(config); }

bool ProcessWrapper::Initialize(const YAML::Node& node) {
  try {
    if (!node.IsDefined() || !node.IsMap()) {
      OMB_LOG_ERROR("Invalid process configuration node");
      return false;
    }
    Config config;
    if (!YAML::DecodeValue(config.args, node, "args_str") || !YAML::DecodeValue(config.exe, node, "exe")) {
      OMB_LOG_ERROR("Failed to decode process configuration");
      return false;
    }
    return SetConfig(config);
  } catch (const YAML::Exception& e) {
    OMB_LOG_ERROR("Failed to decode process configuration: {}", e.what());
    return false;
  }
}

bool ProcessWrapper::SetConfig(const Config& config) {
  // The reader of a running child uses the callbacks; they change only between children.
  if (IsAttached()) {
    OMB_LOG_ERROR("Process already running");
    return false;
  }
  if (&config != &config_) {
    config_.args = config.args;
    config_.exe = config.exe;
    config_.working_dir = config.working_dir;
    config_.streams = config.streams;
    config_.job = config.job;
  }
  config_.on_terminate = config.on_terminate;
  config_.on_output = config.on_output;
  return true;
}

void ProcessWrapper::JoinReader() {
  if (reader_) reader_->Join();
  reader_.reset();
  lines_.reset();
}

bool ProcessWrapper::StartLineQueue() {
  if (lines_) return true;
  if (reader_ || !stdout_) return false;
  auto queue = std::make_shared<LineQueue>();
  Pipe* out = stdout_.get();
  reader_ = std::make_unique<paneforge::StoppableThread>([out, queue] {
    try {
      std::string line;
      while (out->ReadLine(line)) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->lines.push_back(line);
        queue->cv.notify_all();
      }
    } catch (const std::exception& e) {
      OMB_LOG_ERROR("Process output reader failed: {}", e.what());
    } catch (...) {
      OMB_LOG_ERROR("Process output reader failed");
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->ended = true;
    queue->cv.notify_all();
  });
  lines_ = queue;
  return true;
}

void ProcessWrapper::Detach(std::uint32_t exit_code) {
  exit_code_ = exit_code;
  if (IsValidHandle(process_)) CloseHandle(process_);
  if (IsValidHandle(thread_)) CloseHandle(thread_);
  process_ = nullptr;
  thread_ = nullptr;
}

bool ProcessWrapper::Start() {
  if (IsAttached()) {
    OMB_LOG_ERROR("Process already running");
    return false;
  }
  last_error_ = 0;
  auto found = FindExecutable(config_.exe, Env("PATH"), Env("PATHEXT"), IsExecutableFile);
  if (!found) {
    last_error_ = ERROR_FILE_NOT_FOUND;
    OMB_LOG_ERROR("Executable ({}) not found in PATH", config_.exe);
    return false;
  }
  if (config_.working_dir.empty()) config_.working_dir = CurrentFolder();

  // The previous child's reader has ended (its pipe has no writer left) or ends now.
  JoinReader();
  stdin_.reset();
  stdout_.reset();

  auto fail = [this](DWORD err) {
    last_error_ = err;
    OMB_LOG_ERROR("Failed to start process, {}", ErrorText(err));
    return false;
  };
  const bool redirected = config_.streams != Streams::kNone;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (redirected && !CreatePipe(&in_read, &in_write, &sa, 0)) return fail(GetLastError());
  if (config_.streams == Streams::kInputAndOutput && !CreatePipe(&out_read, &out_write, &sa, 0)) {
    DWORD err = GetLastError();
    CloseHandle(in_read);
    CloseHandle(in_write);
    return fail(err);
  }
  if (config_.streams == Streams::kInputOnly) {
    // Output nobody reads goes nowhere, so the child never blocks on it.
    out_write = CreateFileW(u"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (!IsValidHandle(out_write)) out_write = nullptr;
  }
  // Our ends stay in this process.
  if (in_write) {
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    stdin_ = std::make_unique<Pipe>(in_write);
  }
  if (out_read) {
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    stdout_ = std::make_unique<Pipe>(out_read);
  }

  std::u16string app = ToUtf16(*found);
  std::u16string cmd = ToUtf16(BuildCommandLine(*found, config_.args));
  std::u16string cwd = ToUtf16(config_.working_dir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (redirected) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = nullptr;
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                           redirected ? CREATE_NO_WINDOW : 0, nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  DWORD err = ok ? 0 : GetLastError();
  // The child holds its own copies now.
  if (in_read) CloseHandle(in_read);
  if (out_write) CloseHandle(out_write);
  if (!ok) return fail(err);
  process_ = pi.hProcess;
  thread_ = pi.hThread;
  exit_code_ = 259;
  if (config_.job && !AssignProcessToJobObject(config_.job, process_)) last_error_ = GetLastError();

  if (config_.on_output && stdout_) {
    auto on_output = config_.on_output;
    Pipe* out = stdout_.get();
    reader_ = std::make_unique<paneforge::StoppableThread>([out, on_output] {
      try {
        std::string line;
        bool passing = true;
        // After the first empty line nothing more is passed on, but the pipe is still drained so
        // the child never blocks on a full pipe.
        while (out->ReadLine(line)) {
          if (!passing) continue;
          if (line.empty()) {
            passing = false;
            continue;
          }
          try {
            on_output(line);
          } catch (const std::exception& e) {
            OMB_LOG_ERROR("Process output callback failed: {}", e.what());
          } catch (...) {
            OMB_LOG_ERROR("Process output callback failed");
          }
        }
      } catch (const std::exception& e) {
        OMB_LOG_ERROR("Process output reader failed: {}", e.what());
      } catch (...) {
        OMB_LOG_ERROR("Process output reader failed");
      }
    });
  }
  return true;
}

bool ProcessWrapper::ProcessInput(const std::string& text) {
  if (!IsAttached()) {
    OMB_LOG_ERROR("Process not running");
    return false;
  }
  std::string line = text + "\n";
  return stdin_ && stdin_->IsOpen() && stdin_->Write(line.data(), line.size());
}

bool ProcessWrapper::ProcessInputBytes(const void* bytes, std::size_t count) {
  if (!IsAttached()) {
    OMB_LOG_ERROR("Process not running");
    return false;
  }
  return stdin_ && stdin_->IsOpen() && stdin_->Write(bytes, count);
}

std::string ProcessWrapper::ProcessInputAndReadLine(const std::string& text) {
  if (lines_) return ProcessInputAndReadLineFor(text, std::chrono::nanoseconds::max()).value_or(std::string());
  if (!ProcessInput(text) || !stdout_) return {};
  std::string line;
  if (!stdout_->ReadLine(line)) return {};
  return line;
}

std::optional<std::string> ProcessWrapper::ProcessInputAndReadLineFor(const std::string& text,
                                                                       std::chrono::nanoseconds timeout,
                                                                       bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (!IsAttached()) {
    OMB_LOG_ERROR("Process not running");
    return std::nullopt;
  }
  if (!StartLineQueue()) return std::nullopt;
  if (!ProcessInput(text)) return std::nullopt;
  std::shared_ptr<LineQueue> queue = lines_;
  std::unique_lock<std::mutex> lock(queue->mutex);
  auto ready = [&] { return !queue->lines.empty() || queue->ended; };
  const auto now = w32::steady_clock::now();
  if (timeout >= w32::steady_clock::time_point::max() - now) {
    queue->cv.wait(lock, ready);
  } else if (!queue->cv.wait_until(lock, now + timeout, ready)) {
    if (timed_out) *timed_out = true;
    return std::nullopt;
  }
  if (queue->lines.empty()) return std::nullopt;
  std::string line = std::move(queue->lines.front());
  queue->lines.pop_front();
  return line;
}

bool ProcessWrapper::ProcessInputAndRead(const std::string& text, char* buffer, std::size_t size) {
  if (!ProcessInput(text) || !stdout_) return false;
  return stdout_->ReadExact(buffer, size);
}

std::int32_t ProcessWrapper::WaitForExit() {
  if (!IsAttached()) return 0;
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 259;
  GetExitCodeProcess(process_, &code);
  Detach(code);
  return static_cast<std::int32_t>(code);
}

void ProcessWrapper::CloseInput() {
  if (stdin_) stdin_->Close();
}

bool ProcessWrapper::WaitForExitUntil(w32::steady_clock::time_point deadline) {
  if (!IsAttached()) return true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - w32::steady_clock::now());
  const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
  if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return false;
  DWORD code = 259;
  GetExitCodeProcess(process_, &code);
  Detach(code);
  return true;
}

void ProcessWrapper::Terminate() {
  if (!IsAttached()) return;
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, INFINITE);
  // A killed child keeps the still-active code as its recorded result.
  Detach(259);
}

void ProcessWrapper::Release() {
  if (IsAttached()) Detach(259);
}

bool ProcessWrapper::Shutdown() {
  if (!IsAttached()) return true;
  OMB_LOG_INFO("Shuting down process - Closing pipe");
  if (stdin_) stdin_->Close();

  OMB_LOG_INFO("Waiting for process to finish");
  DWORD wait = WaitForSingleObject(process_, 1000);
  if (wait == WAIT_FAILED) {
    OMB_LOG_ERROR("Failed to stop process, {}", ErrorText(GetLastError()));
    // Still make sure nothing of the child is left behind.
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    Detach(exit_code_);
    JoinReader();
    return false;
  }
  if (wait == WAIT_OBJECT_0) {
    DWORD code = 259;
    GetExitCodeProcess(process_, &code);
    Detach(code);
  } else {
    OMB_LOG_INFO("Terminating process");
    if (config_.on_terminate) {
      OMB_LOG_INFO("Calling on terminate callback");
      try {
        config_.on_terminate();
      } catch (const std::exception& e) {
        OMB_LOG_ERROR("On terminate callback failed: {}", e.what());
      } catch (...) {
        OMB_LOG_ERROR("On terminate callback failed");
      }
      if (WaitForSingleObject(process_, 1000) == WAIT_OBJECT_0) {
        DWORD code = 259;
        GetExitCodeProcess(process_, &code);
        Detach(code);
      }
    }
    if (IsAttached()) {
      // A killed child keeps the still-active code as its recorded result.
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
      Detach(exit_code_);
    }
  }
  JoinReader();
  OMB_LOG_INFO("Shuting down process: Done({})", exit_code_);
  return exit_code_ == 0;
}

}  // namespace Ombrivance::Utils
