// Feeds arbitrary text to both keyboard-calibration loaders: neither may throw, and each answer
// is a parsed calibration or the default one after exactly one warning.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "geometry/calibration/keyboard_calibration/calibration_file.h"
#include "logger/logger.h"
#include <mutex>

#include <spdlog/sinks/base_sink.h>

using namespace Ombrivance::Geometry;

namespace {

// Counts the records that reach the logger, and the warnings among them.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t records = 0;
  std::size_t warnings = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    ++records;
    if (msg.level == spdlog::level::warn) ++warnings;
  }
  void flush_() override {}
};

std::shared_ptr<CountingSink> Sink() {
  static const auto sink = [] {
    auto s = std::make_shared<CountingSink>();
    Ombrivance::Logger::GetInstance().AddOrReplaceSink(Ombrivance::LogSinkKind::kCallback, s);
    return s;
  }();
  return sink;
}

bool IsDefault(const KeyboardCalibration& c) {
  for (const auto* m : {&c.gyro, &c.accel, &c.mag}) {
    if (!m->K.isIdentity() || !m->b.isZero()) return false;
  }
  return true;
}

// What the loader must have done: parsed cleanly, or fallen back with one warning.
template <typename Load>
void Check(Load&& load) {
  auto sink = Sink();
  sink->records = sink->warnings = 0;
  const KeyboardCalibration c = load();
  if (sink->warnings > 1 || sink->records != sink->warnings || (sink->warnings == 1 && !IsDefault(c))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/keyboard_calibration_fuzz_" + std::to_string(getpid()) + ".yaml";
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  try {
    Check([&] { return LoadKeyboardCalibration(path); });
    YAML::Node holder;
    holder["calibration"] = text;
    Check([&] { return LoadKeyboardCalibrationFromNode(holder["calibration"]); });
  } catch (...) {
    std::abort();  // the loaders promise never to throw
  }
  std::remove(path.c_str());
  return 0;
}
