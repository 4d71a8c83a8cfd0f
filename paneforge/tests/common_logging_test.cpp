// The plug-in's file logger, read back from the file it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "testsupport/full_disk.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "thread_list.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/ctl/com.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/knownfolders.h"
#include "w32/process.h"

namespace {

namespace fs = std::filesystem;

fs::path Native(const std::u16string& windowsPath) { return fs::path(w32::NativePath(windowsPath)); }

// The records of a log file without spdlog's "[date time.ms] " prefix. A record whose text holds
// a line end (the system's error texts end in CR LF) keeps it.
std::vector<std::string> LogLines(const std::u16string& relative) {
  std::ifstream in(Native(paneforge::JoinPath(paneforge::GetDataFolder(), relative)));
  std::vector<std::string> out;
  static const std::regex prefix(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      out.push_back(m.suffix());
    } else {
      EXPECT_FALSE(out.empty()) << line;
      if (!out.empty()) out.back() += "\n" + line;
    }
  }
  return out;
}

class Logger : public ::testing::Test {
 protected:
  void TearDown() override {
    paneforge::ShutdownLogger();
    spdlog::drop_all();
    spdlog::set_default_logger(nullptr);
  }
  testsupport::ScopedSimRoot root_;
};

TEST_F(Logger, StartLinesInTheDefaultPattern) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  EXPECT_EQ(spdlog::default_logger(), paneforge::PluginLogger());
  EXPECT_EQ(spdlog::get("RUR"), paneforge::PluginLogger());
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
  spdlog::debug("TIMER[{}] => {} [us]", "ActivateDisplay", 42);
  paneforge::LogError("plain error");
  EXPECT_EQ(LogLines(u"rur.log"),
            (std::vector<std::string>{"[RUR] [error] setting log level to 1", "[RUR] [info] Log initialized",
                                      "[RUR] [debug] TIMER[ActivateDisplay] => 42 [us]", "[RUR] [error] plain error"}));
}

TEST_F(Logger, TruncateOrAppend) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  spdlog::info("first run");
  paneforge::InitializeLogger("rur.log", "RUR", false);
  EXPECT_EQ(LogLines(u"rur.log").size(), 5u);
  paneforge::InitializeLogger("rur.log", "RUR", true);
  EXPECT_EQ(LogLines(u"rur.log").size(), 2u);
}

TEST_F(Logger, DuplicatesWithinFiveSecondsAreCounted) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  for (int i = 0; i < 3; ++i) spdlog::warn("same line");
  spdlog::info("next line");
  const auto lines = LogLines(u"rur.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "[RUR] [warning] same line");
  EXPECT_EQ(lines[3], "[RUR] [info] Skipped 2 duplicate messages..");
  EXPECT_EQ(lines[4], "[RUR] [info] next line");
}

TEST_F(Logger, MoveIntoTheSessionFolderAppends) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  spdlog::info("before the move");
  paneforge::MoveLogFile("rur.log", u"sessions\\demo");
  spdlog::info("after the move");
  EXPECT_FALSE(fs::exists(Native(paneforge::JoinPath(paneforge::GetDataFolder(), u"rur.log"))));
  EXPECT_EQ(LogLines(u"sessions\\demo\\rur.log"),
            (std::vector<std::string>{"[RUR] [error] setting log level to 1", "[RUR] [info] Log initialized",
                                      "[RUR] [info] before the move", "[RUR] [error] setting log level to 1",
                                      "[RUR] [info] Log initialized", "[RUR] [info] after the move"}));
  EXPECT_EQ(spdlog::default_logger()->name(), "RUR");
}

TEST_F(Logger, FailedMoveIsLoggedInTheNewFile) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  spdlog::info("kept in the old file");
  // No old file to move: the move fails, the log goes on in the session folder.
  fs::remove(Native(paneforge::JoinPath(paneforge::GetDataFolder(), u"rur.log")));
  paneforge::MoveLogFile("rur.log", u"sessions\\s1");
  const auto lines = LogLines(u"sessions\\s1\\rur.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[RUR] [error] Failed to move log file. Error: 2 Native error: The system cannot find the file specified.\r\n [2]");
}

TEST_F(Logger, UnusableSessionFolderKeepsTheOldFile) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  spdlog::info("kept");
  // A file where the sessions folder should be: neither the folder nor the new log can be made.
  std::ofstream(Native(paneforge::JoinPath(paneforge::GetDataFolder(), u"sessions"))) << "x";
  paneforge::MoveLogFile("rur.log", u"sessions\\s2");
  spdlog::info("still logging");
  const auto lines = LogLines(u"rur.log");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "[RUR] [info] kept");
  EXPECT_EQ(lines[5].rfind("[RUR] [error] Failed to open log file HASHED:0x", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6].rfind("[RUR] [error] Failed to move log file. Error: 3 Native error: ", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "[RUR] [info] still logging");
}

TEST_F(Logger, MoveOfAFileInUseLeavesTheEarlierLinesBehind) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  spdlog::info("written before");
  const std::u16string old = paneforge::JoinPath(paneforge::GetDataFolder(), u"rur.log");
  w32::ctl::Files::markInUse(old);
  paneforge::MoveLogFile("rur.log", u"sessions\\busy");
  w32::ctl::Files::markInUse(old, false);
  spdlog::info("written after");
  EXPECT_EQ(LogLines(u"rur.log").back(), "[RUR] [info] written before");
  EXPECT_EQ(LogLines(u"sessions\\busy\\rur.log"),
            (std::vector<std::string>{"[RUR] [error] setting log level to 1", "[RUR] [info] Log initialized",
                                      "[RUR] [error] Failed to move log file. Error: 32 Native error: The process "
                                      "cannot access the file because it is being used by another process.\r\n [32]",
                                      "[RUR] [info] written after"}));
}

// Lines logged on other threads while the log moves (a render thread during start-up) each land
// in the old file or the new one, and nothing logs through a missing default logger.
TEST_F(Logger, LinesLoggedDuringTheMoveAreAllKept) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      started.fetch_add(1);
      while (!stop.load()) spdlog::info("writer {} line {}", w, written[w]++);
    });
  while (started.load() < kWriters) std::this_thread::yield();
  paneforge::MoveLogFile("rur.log", u"sessions\\moving");
  // Later moves find no file at the old place; each still swaps the file under the writers.
  for (int i = 0; i < 30; ++i) paneforge::MoveLogFile("rur.log", u"sessions\\moving");
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(spdlog::default_logger(), paneforge::PluginLogger());

  std::vector<std::vector<bool>> seen(kWriters);
  for (int w = 0; w < kWriters; ++w) seen[w].assign(static_cast<std::size_t>(written[w]), false);
  static const std::regex line(R"(^\[RUR\] \[info\] writer (\d) line (\d+)$)");
  for (const auto* file : {u"rur.log", u"sessions\\moving\\rur.log"})
    for (const auto& l : LogLines(file)) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      seen[std::stoul(m[1])][std::stoul(m[2])] = true;
    }
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_GT(written[w], 0);
    EXPECT_EQ(std::count(seen[w].begin(), seen[w].end(), false), 0) << "writer " << w << " of " << written[w];
  }
}

TEST_F(Logger, ShutdownDropsThePluginReference) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  paneforge::ShutdownLogger();
  EXPECT_EQ(paneforge::PluginLogger(), nullptr);
  spdlog::info("still written");  // the library keeps its default logger
  EXPECT_EQ(LogLines(u"rur.log").back(), "[RUR] [info] still written");
}

TEST_F(Logger, ShutdownEndsThePeriodicFlushThread) {
  // A thread left running keeps a process that unloads the plug-in or exits waiting in its end.
  const auto before = testsupport::ThreadsOfThisProcess();
  paneforge::InitializeLogger("rur.log", "RUR", true);
  paneforge::ShutdownLogger();
  for (auto id : testsupport::ThreadsOfThisProcess()) EXPECT_TRUE(before.count(id)) << "thread " << id << " still runs";
}

TEST_F(Logger, FilePathsAreHashedInFileErrors) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  testsupport::LogCapture logs("RUR");
  const std::u16string missing = paneforge::JoinPath(paneforge::GetDataFolder(), u"missing.json");
  EXPECT_EQ(paneforge::ReadTextFile(missing), "");
  EXPECT_TRUE(logs.contains("[RUR] [error] Error opening file: " + paneforge::HashForLog(paneforge::WideToUtf8(missing))));
  EXPECT_TRUE(logs.containsSubstring("Error opening file: HASHED:0x"));

  const std::u16string file = paneforge::JoinPath(paneforge::GetDataFolder(), u"state.json");
  EXPECT_TRUE(paneforge::WriteTextFile(file, "{\r\n  \"a\": 1\r\n}\n"));
  EXPECT_TRUE(logs.containsSubstring("[RUR] [info] Content written to file: HASHED:0x"));
  EXPECT_EQ(paneforge::ReadTextFile(file), "{\n  \"a\": 1\n}\n");  // CR LF read as LF
  EXPECT_TRUE(logs.containsSubstring("[RUR] [info] Successfully read from file: HASHED:0x"));
  EXPECT_FALSE(paneforge::WriteTextFile(paneforge::JoinPath(paneforge::GetDataFolder(), u"no\\such\\dir\\f.json"), "x"));
}

// Every way the one state-file writer can fail leaves the old file whole and no temporary file.
TEST_F(Logger, AFailedStateFileWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  testsupport::LogCapture logs("RUR");
  const std::u16string folder = paneforge::GetDataFolder();
  const std::u16string file = paneforge::JoinPath(folder, u"state.json");
  ASSERT_TRUE(paneforge::WriteTextFile(file, "old"));
  struct Case {
    const char* name;
    std::function<std::uint64_t()> arm;
    const char* line;
  };
  const Case cases[] = {
      {"a full disk", [] { return w32::ctl::Files::diskFullAfter("state.json", 3); },
       "Error writing file: HASHED:0x"},
      {"a failed close", [] { return w32::ctl::Files::failPath("close", "state.json", w32::ERROR_DISK_FULL); },
       "Error writing file: HASHED:0x"},
      {"a failed rename", [] { return w32::ctl::Files::failPath("rename", "state.json", w32::ERROR_ACCESS_DENIED); },
       "Error replacing file: HASHED:0x"},
      {"no temporary file", [] { return w32::ctl::Files::failPath("open", "state.json.", w32::ERROR_ACCESS_DENIED); },
       "Error opening file: HASHED:0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t fault = c.arm();
    EXPECT_FALSE(paneforge::WriteTextFile(file, "a new content"));
    w32::ctl::Inject::disarm(fault);
    EXPECT_TRUE(logs.containsSubstring(c.line)) << logs.dump();
    EXPECT_EQ(paneforge::ReadTextFile(file), "old");
    EXPECT_TRUE(testsupport::TemporaryFilesIn(w32::NativePath(folder)).empty());
  }
  ASSERT_TRUE(paneforge::WriteTextFile(file, "new"));
  EXPECT_EQ(paneforge::ReadTextFile(file), "new");
  EXPECT_TRUE(testsupport::TemporaryFilesIn(w32::NativePath(folder)).empty());
}

// A write cut short (the process killed while it wrote) leaves its temporary file; the next write
// of the same file removes those whose writer no longer runs, and only those.
TEST_F(Logger, AWriteRemovesTheTemporaryFilesOfInterruptedWrites) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  testsupport::LogCapture logs("RUR");
  const std::u16string folder = paneforge::GetDataFolder();
  const std::u16string file = paneforge::JoinPath(folder, u"State.json");
  ASSERT_TRUE(paneforge::WriteTextFile(file, "old"));
  const w32::DWORD running = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\virelith.exe");
  const w32::DWORD ended = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\virelith.exe");
  w32::ctl::PseudoProcesses::end(ended);
  const auto name = [&](w32::DWORD pid, int n) { return "State.json." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp"; };
  const std::vector<std::string> stale = {name(ended, 3), name(999999, 1), "state.JSON." + std::to_string(ended) + "-7.TMP"};
  const std::vector<std::string> kept = {name(running, 2), name(w32::GetCurrentProcessId(), 99), "State.json.tmp",
                                          "State.json.x-1.tmp", "Other.json." + std::to_string(ended) + "-1.tmp",
                                          "State.json." + std::to_string(ended) + "-1.tmp.bak"};
  const std::filesystem::path native = w32::NativePath(folder);
  for (const auto& n : stale) std::ofstream(native / n) << "{\"half\":";
  for (const auto& n : kept) std::ofstream(native / n) << "{}";

  ASSERT_TRUE(paneforge::WriteTextFile(file, "new"));
  EXPECT_EQ(paneforge::ReadTextFile(file), "new");
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(native / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(native / n)) << n;
  EXPECT_EQ(logs.countSubstring("[RUR] [info] Removed the temporary file of an interrupted write: HASHED:0x"), 3u);
  w32::ctl::PseudoProcesses::end(running);
}

// Reads go through the platform's file calls: a file another program holds open, or one whose
// read fails, gives nothing instead of its content.
TEST_F(Logger, AFileHeldOpenElsewhereIsNotRead) {
  paneforge::InitializeLogger("rur.log", "RUR", true);
  testsupport::LogCapture logs("RUR");
  const std::u16string file = paneforge::JoinPath(paneforge::GetDataFolder(), u"state.json");
  ASSERT_TRUE(paneforge::WriteTextFile(file, "content"));
  w32::ctl::Files::markInUse(file);
  EXPECT_EQ(paneforge::TryReadTextFile(file), std::nullopt);
  EXPECT_EQ(paneforge::ReadTextFile(file), "");
  EXPECT_TRUE(logs.containsSubstring("[RUR] [error] Error opening file: HASHED:0x"));
  w32::ctl::Files::markInUse(file, false);
  const std::uint64_t fault = w32::ctl::Files::failPath("read", "state.json", w32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(paneforge::TryReadTextFile(file), std::nullopt);
  EXPECT_TRUE(logs.containsSubstring("[RUR] [error] Error reading file: HASHED:0x"));
  w32::ctl::Inject::disarm(fault);
  EXPECT_EQ(paneforge::TryReadTextFile(file), "content");
  // A reader does not hold the writer back from replacing the file.
  const w32::HANDLE reader = w32::CreateFileW(file.c_str(), w32::GENERIC_READ,
                                              w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE,
                                              nullptr, w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, w32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(paneforge::WriteTextFile(file, "newer"));
  w32::CloseHandle(reader);
  EXPECT_EQ(paneforge::ReadTextFile(file), "newer");
}

class DataFolder : public ::testing::Test {
 protected:
  void TearDown() override { w32::ctl::Inject::clear(); }
  testsupport::ScopedSimRoot root_;
};

TEST_F(DataFolder, UnderLocalAppDataLowOrTheRelativeLogsFolder) {
  w32::ctl::Files::mapKnownFolder(w32::FOLDERID_LocalAppDataLow, u"C:\\Users\\Ann\\AppData\\LocalLow");
  EXPECT_EQ(paneforge::GetDataFolder(), u"C:\\Users\\Ann\\AppData\\LocalLow\\Quorvane\\Virelith");
  w32::ctl::Files::failKnownFolder(w32::FOLDERID_LocalAppDataLow, static_cast<w32::HRESULT>(0x80070002u));
  EXPECT_EQ(paneforge::GetDataFolder(), u"logs\\Quorvane\\Virelith");
  EXPECT_EQ(w32::ctl::Com::liveTaskMemBlocks(), 0u);
}

}  // namespace
