// The library in a host that links neither it nor anything it links (plugin-host): loaded at run
// time, after the host's own globals and exit handlers exist, so the dependencies' statics are made
// after them and, on Linux, destroyed before them. The host's exit code still finds the library whole
// (stops and frees what it made, the recording's files complete), a recording nobody stops keeps its
// rows at the exit and at an unload, and the library loads, works from every thread and unloads three
// times over. Each host is a child process of the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "inference_test_support.h"
#include "powershell_stub_support.h"
#include "quorvane/perception.h"
#include "recording_test_support.h"
#include "testsupport/client_child.h"
#include "testsupport/elf_imports.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/display.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitCode = testsupport::kClientExitCode;

// A machine and a folder for one host: an Intel GPU, the still-card and PowerShell stand-ins the screen tracker
// starts, the model key, and the documents the host's scenarios read.
struct HostWorld {
  testsupport::ScopedSimRoot root;
  testsupport::TempDir folder{"plugin-host"};
  HostWorld() {
    inference_test::UseTestKey();
    // The trackers' models run on the machine's Intel GPU.
    w32::ctl::display::AddAdapter(
        {{0x1001, 0}, "Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000&REV_01", 1});
    powershell_stub::PlaceScreenTrackerPrograms(root.path());
    folder.write("manager.yaml", inference_test::ManagerDocument("Z:" + (folder.path() / "session").string(), "main"));
    folder.write("headpose.yaml", inference_test::kIdentityImuCalibration);
    folder.write("screen_tracker.yaml", inference_test::ScreenTrackerDocument((folder.path() / "dump").string()));
    fs::create_directories(folder.path() / "rec");
  }
  fs::path Imu() const { return folder.path() / "rec/IMU.csv"; }
};

// Runs plugin-host with the perception library and `args`; it has 60 s of real time.
testsupport::ClientRun RunHost(const HostWorld& world, std::vector<std::string> args) {
  std::vector<std::string> all = {PLUGIN_HOST_PATH, "--perception", QV_LIBRARY, "--folder", world.folder.path().string(),
                                  "--exit", std::to_string(kExitCode)};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::RunProgram(std::move(all), 60);
}

// Fewer rounds where every program runs several times slower.
int Rounds(int usual) {
  const char* v = std::getenv("QV_EXIT_ROUNDS");
  if (v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return testsupport::kThreadSanitizer ? 1 : usual;
}

// What a recording's IMU file holds: rows after the header, whether each is whole (13 values, CR LF),
// and the client frame id closing the last.
struct Rows {
  long long count = 0;
  long long last = -1;
  bool whole = true;
};

Rows ImuRows(const fs::path& file) {
  Rows rows;
  const std::string text = recording_test::Read(file);
  std::size_t at = text.find("\r\n");
  if (at == std::string::npos) return rows;
  for (at += 2; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      rows.whole = false;
      break;
    }
    const std::string row = text.substr(at, end - at);
    rows.whole = rows.whole && std::count(row.begin(), row.end(), ',') == 12;
    rows.last = std::atoll(row.c_str() + row.rfind(',') + 1);
    ++rows.count;
    at = end + 2;
  }
  return rows;
}

// The host's "accepted <n> rows, the last <id>".
bool Accepted(const std::string& text, long long& count, long long& last) {
  const auto at = text.rfind("host: accepted ");
  return at != std::string::npos && std::sscanf(text.c_str() + at, "host: accepted %lld rows, the last %lld", &count, &last) == 2;
}

// One row of a table: `rounds` hosts, each checked by `check`; prints "<row>: <clean>/<rounds> clean".
template <class Run>
void Row(const std::string& row, int rounds, double& longest, Run&& run) {
  int clean = 0;
  for (int r = 0; r < rounds; ++r) {
    double took = 0;
    if (run(row + ", round " + std::to_string(r), took)) ++clean;
    longest = std::max(longest, took);
  }
  std::printf("%s: %d/%d clean\n", row.c_str(), clean, rounds);
  std::fflush(stdout);
}

struct Place {
  const char* arg;
  const char* name;
};
const Place kPlaces[] = {{"global", "a global made at the host's start"},
                         {"atexit-before", "an atexit registered before the load"},
                         {"atexit-after", "an atexit registered after the load"}};

struct Ends {
  const char* scenario;
  const char* name;
};
const Ends kEnds[] = {{"pc-record", "stop_recording + free_recorder"},
                      {"pc-trackers", "the manager's and trackers' ends"}};

// The same recording in a client that links the library: 200 rows from a second thread, then the exit.
[[noreturn]] void LinkedUnstopped(const fs::path& folder) {
  dup2(2, 1);
  long long accepted = 0, last = 0;
  if (initialize_sensor_hub() != 0) std::_Exit(3);
  CVRecorderHandle* recorder = create_recorder();
  const std::string doc = "output_path: '" + recording_test::WindowsPath(folder / "rec") +
                          "'\nenabled_sensors: [headset_imu, headpose]\n";
  if (start_recording(recorder, doc.c_str()) != 0) std::_Exit(6);
  std::thread feeder([&] {
    for (std::int64_t frame = 1; frame <= 200; ++frame) {
      const UnityFrameHeader header{frame * 1'000'000, frame * 1'000, 1, frame};
      const float gyro[3] = {0.01f, 0.02f, 0.03f}, accel[3] = {0, 0, 9.8f};
      if (update_headset_imu(&header, gyro, accel) == 0) {
        ++accepted;
        last = frame;
      }
    }
  });
  feeder.join();
  std::fprintf(stderr, "host: accepted %lld rows, the last %lld\n", accepted, last);
  testsupport::MarkExit();
  std::exit(kExitCode);
}

}  // namespace

// The host's exit code stops and frees what it made: the process ends with the code it gave exit, and
// the recording's file holds every row the library accepted, the last one included (the host checks
// the file after free_recorder).
TEST(PluginHost, ExitCodeFindsTheLibraryWhole) {
  const int rounds = Rounds(3);
  double longest = 0;
  for (const Place& place : kPlaces) {
    for (const Ends& ends : kEnds) {
      Row(std::string(place.name) + " / " + ends.name, rounds, longest, [&](const std::string& row, double& took) {
        HostWorld world;
        const auto run = RunHost(world, {"--scenario", ends.scenario, "--place", place.arg});
        return testsupport::ExpectExitedWith(run, kExitCode, {"host: done", "host: exit code done"}, row, took);
      });
    }
  }
  std::printf("longest exit: %.3f s\n", longest);
}

// Beside the window engine's plug-in, loaded before or after it, the same exit code.
TEST(PluginHost, ExitCodeBesideTheWindowEngine) {
  double longest = 0;
  for (const bool perceptionFirst : {false, true}) {
    const std::string row = std::string("both libraries, ") + (perceptionFirst ? "perception first" : "window engine first") +
                            " / an atexit registered before the load / stop_recording + free_recorder";
    Row(row, Rounds(2), longest, [&](const std::string& name, double& took) {
      HostWorld world;
      std::vector<std::string> args = {"--paneforge", PANEFORGE_LIBRARY, "--scenario", "pc-record", "--place", "atexit-before"};
      if (perceptionFirst) args.push_back("--perception-first");
      const auto run = RunHost(world, args);
      return testsupport::ExpectExitedWith(run, kExitCode, {"host: done", "host: exit code done"}, name, took);
    });
  }
  std::printf("longest exit: %.3f s\n", longest);
}

// A recording nobody stops: 200 rows, then the exit (in a client that links the library, and in the
// host), or the unload and then the exit. The file holds every row the library accepted, whole, once
// the process has ended (after the unload already: the host checks it there).
TEST(PluginHost, UnstoppedRecordingKeepsItsRows) {
  double longest = 0;
  enum class Way { kLinkedExit, kLoadedExit, kLoadedUnload };
  for (const Way way : {Way::kLinkedExit, Way::kLoadedExit, Way::kLoadedUnload}) {
    const bool unload = way == Way::kLoadedUnload;
    const std::string row = way == Way::kLinkedExit   ? "linked, exit while recording"
                            : way == Way::kLoadedExit ? "loaded, exit while recording"
                                                      : "loaded, unloaded while recording";
    Row(row, Rounds(3), longest, [&](const std::string& name, double& took) {
      HostWorld world;
      const auto run = way == Way::kLinkedExit
                           ? testsupport::RunClient([&] { LinkedUnstopped(world.folder.path()); }, 60)
                           : RunHost(world, {"--scenario", unload ? "pc-unstopped-unload" : "pc-unstopped-exit",
                                             "--place", "none"});
      bool ok = testsupport::ExpectExitedWith(run, kExitCode, {}, name, took);
      if (unload) {
        const bool done = run.text.find("host: done") != std::string::npos;
        EXPECT_TRUE(done) << name << "\n" << testsupport::Findings(run.text);
        ok = ok && done;
      }
      long long accepted = 0, last = 0;
      const bool said = Accepted(run.text, accepted, last);
      EXPECT_TRUE(said) << name << "\n" << testsupport::Findings(run.text);
      const Rows rows = ImuRows(world.Imu());
      EXPECT_TRUE(rows.whole) << name;
      EXPECT_EQ(rows.count, accepted) << name;
      EXPECT_EQ(rows.last, last) << name;
      return ok && said && rows.whole && rows.count == accepted && rows.last == last;
    });
  }
  std::printf("longest exit: %.3f s\n", longest);
}

// Three loads in one host, each used from two threads and unloaded with what it made ended, or with
// all of it still alive: every load works, every unload leaves the files whole and no thread of the
// library behind, and the process ends with its own code.
// A thread_local with a destructor would keep the library mapped past the host's last dlclose while
// a thread holds one of its objects, and the next load would find the last load's statics.
TEST(PluginHost, TheLibraryRegistersNoThreadLocalDestructor) {
  ASSERT_FALSE(testsupport::ImportedSymbols(QV_LIBRARY).empty()) << "no dynamic symbols read from " << QV_LIBRARY;
  EXPECT_TRUE(testsupport::ThreadLocalDestructorImports(QV_LIBRARY).empty());
}

TEST(PluginHost, ReloadsWorkFromEveryThread) {
  double longest = 0;
  for (const bool freed : {true, false}) {
    const std::string row = freed ? "three loads, each freed before its unload" : "three loads, each unloaded with its objects alive";
    Row(row, Rounds(2), longest, [&](const std::string& name, double& took) {
      HostWorld world;
      const auto run = RunHost(world, {"--scenario", freed ? "pc-reload" : "pc-reload-unfreed", "--place", "none",
                                       "--rounds", "3"});
      return testsupport::ExpectExitedWith(run, kExitCode, {"host: load 3 used from two threads", "host: done"}, name, took);
    });
  }
  std::printf("longest exit: %.3f s\n", longest);
}
