// Log lines captured through the client log callback, for the geometry and head-pose tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/perception.h"

namespace geo_test {

struct LogLine {
  int level;
  std::string function;
  std::string text;
};

inline std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<LogLine>& LogLines() {
  static std::vector<LogLine> lines;
  return lines;
}
inline void Capture(int level, const char*, const char* fn, const char*, int, const char* text) {
  std::lock_guard<std::mutex> lock(LogMutex());
  LogLines().push_back({level, fn ? fn : "", text ? text : ""});
}

// Registers the capture for the test's lifetime.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    native_register_log_callbacks(&Capture);
  }
  void TearDown() override { native_register_log_callbacks(nullptr); }
  static void Clear() {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogLines().clear();
  }
  static std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(LogMutex());
    return LogLines();
  }
  // The message part of a formatted line: after the pattern's "] ", without the line end.
  static std::string Message(const std::string& line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto pos = text.find("] ", text.rfind(".cpp:") != std::string::npos ? text.rfind(".cpp:")
                                                                               : text.rfind(".h:"));
    return pos == std::string::npos ? text : text.substr(pos + 2);
  }
  // Lines whose message is exactly `text`, leaving out the replays inside backtrace dumps.
  static std::vector<LogLine> Find(const std::string& text) {
    std::vector<LogLine> out;
    bool inDump = false;
    for (const auto& l : Lines()) {
      if (l.text.find("Backtrace Start") != std::string::npos) inDump = true;
      if (!inDump && Message(l.text) == text) out.push_back(l);
      if (l.text.find("Backtrace End") != std::string::npos) inDump = false;
    }
    return out;
  }
  static std::string Dump() {
    std::string out;
    for (const auto& l : Lines()) out += std::to_string(l.level) + " " + l.function + " | " + l.text;
    return out;
  }
  // Count of lines at the given level (backtrace replays included).
  static int CountAtLevel(int level) {
    int n = 0;
    for (const auto& l : Lines()) n += l.level == level;
    return n;
  }
  static int CountContaining(const std::string& part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.text.find(part) != std::string::npos;
    return n;
  }
};

}  // namespace geo_test
