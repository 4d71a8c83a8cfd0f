// Any UTF-16 command line parses into options without crashing, and every argument the parser
// cannot take gives exactly one of its error lines. The process table is this process alone.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "virelith/support/text.h"
#include "w32/cmdline.h"
#include "w32/process.h"
#include "zelmor_warden.h"

namespace {

class ErrorCounter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t errors = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::err) ++errors;
  }
  void flush_() override {}
};

// The error lines the parser owes this argument list: unknown arguments, a trailing "-pid", and
// a "-pid" value that is no number, out of range, or no running process.
std::size_t ExpectedErrors(const std::vector<std::u16string>& args) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == u"-pid" && i + 1 < args.size()) {
      const std::string v = paneforge::WideToUtf8(args[++i]);
      char* end = nullptr;
      errno = 0;
      const long long p = std::strtoll(v.c_str(), &end, 10);
      if (end == v.c_str() || errno == ERANGE || p < INT32_MIN || p > INT32_MAX) {
        ++n;
      } else if (static_cast<w32::DWORD>(p) != w32::GetCurrentProcessId()) {
        ++n;  // not found
      }
    } else if (a != u"-noWindowRestore" && a != u"-toggleRefreshRate" && a != u"-scaleCursor" &&
               a != u"-cleanClose" && a != u"-minimizeAll") {
      ++n;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto counter = std::make_shared<ErrorCounter>();
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("fuzz", counter);
    l->set_level(spdlog::level::debug);
    spdlog::set_default_logger(l);
    return l;
  }();
  std::u16string line(size / 2, u'\0');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  line = line.substr(0, line.find(u'\0'));  // the command line ends at its first NUL
  line = u"ZelmorWarden.exe " + line;
  counter->errors = 0;
  auto options = zelmor::ParseZelmorWardenOptions(line.c_str());
  if (!options) std::abort();
  if (counter->errors != ExpectedErrors(w32::CommandLineToArgv(std::u16string_view(line)))) std::abort();
  return 0;
}
