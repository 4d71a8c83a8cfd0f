// The perception library in a host that loads it at run time. The test writes the documents a
// scenario needs into --folder (manager.yaml, screen_tracker.yaml, headpose.yaml) and reads what the
// scenario reports on standard error; recordings go under the same folder.
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "quorvane/perception.h"

namespace host {
namespace {

// The exports the scenarios call, looked up in one load of the library.
struct Exports {
  explicit Exports(const Library& library) : lib(library) {}
  const Library& lib;
#define PC_EXPORT(name) decltype(&::name) name = lib.Get<decltype(&::name)>(#name)
  PC_EXPORT(get_version);
  PC_EXPORT(native_register_log_callbacks);
  PC_EXPORT(initialize_sensor_hub);
  PC_EXPORT(update_headset_imu);
  PC_EXPORT(update_headpose);
  PC_EXPORT(update_camera_frames);
  PC_EXPORT(create_recorder);
  PC_EXPORT(start_recording);
  PC_EXPORT(stop_recording);
  PC_EXPORT(free_recorder);
  PC_EXPORT(get_csv_writer_queue_size);
  PC_EXPORT(create_perception_manager);
  PC_EXPORT(initialize_perception_manager);
  PC_EXPORT(start_perception_manager);
  PC_EXPORT(stop_perception_manager);
  PC_EXPORT(free_perception_manager);
  PC_EXPORT(create_headpose_tracker);
  PC_EXPORT(initialize_headpose_tracker);
  PC_EXPORT(get_headpose);
  PC_EXPORT(free_headpose_tracker);
  PC_EXPORT(create_screen_tracker);
  PC_EXPORT(initialize_screen_tracker);
  PC_EXPORT(start_screen_tracker);
  PC_EXPORT(stop_screen_tracker);
  PC_EXPORT(get_screen_pose);
  PC_EXPORT(free_screen_tracker);
#undef PC_EXPORT
};

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The host's log callback reads every text it is given, as a host copying them would.
void OnLog(int level, const char* logger, const char* function, const char* file, int line, const char* text) {
  static std::atomic<std::size_t>& read = *new std::atomic<std::size_t>(0);
  read += static_cast<std::size_t>(level + line) + std::strlen(logger) + std::strlen(function) + std::strlen(file) +
          std::strlen(text);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Document(const Options& o, const char* name) {
  const std::string text = ReadFile(o.folder + "/" + name);
  if (text.empty()) Library::Quit(12, std::string("no ") + name + " in " + o.folder);
  return text;
}

// The IMU rows the host fed, counted as the library accepted them.
class ImuFeed {
 public:
  int Feed(const Exports& x, std::int64_t frame) {
    const UnityFrameHeader header{frame * 1'000'000, frame * 1'000, 1, frame};
    const float gyro[3] = {0.01f, 0.02f, 0.03f}, accel[3] = {0, 0, 9.8f};
    const int result = x.update_headset_imu(&header, gyro, accel);
    if (result == 0) {
      ++accepted_;
      last_ = frame;
    }
    return result;
  }
  void Reset() {
    accepted_ = 0;
    last_ = 0;
  }
  std::int64_t Accepted() const { return accepted_.load(); }
  std::int64_t Last() const { return last_.load(); }

 private:
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> last_{0};
};

// A stereo frame with its head pose, every twentieth IMU frame when asked.
void FeedStereo(const Exports& x, std::int64_t frame) {
  static const std::vector<std::uint8_t>& pixels = *new std::vector<std::uint8_t>(2u * kWidth * kHeight, 90);
  const UnityFrameHeader header{frame * 1'000'000, frame * 1'000, 0, frame};
  const float position[3] = {0, 0, 0};
  const float rotation[4] = {0, 0, 0, 1};
  const UnityCameraInfo info{3, kWidth, kHeight, 300, 0};
  x.update_headpose(&header, position, rotation);
  x.update_camera_frames(&header, &info, pixels.data());
}

// The host's feeding thread: an IMU frame every millisecond (frame ids from `first`), a stereo frame
// every twentieth when asked, and the queries a host makes meanwhile.
class Feeder {
 public:
  Feeder(const Exports& x, ImuFeed& feed, std::int64_t first, bool stereo) {
    thread_ = std::thread([this, &x, &feed, first, stereo] {
      for (std::int64_t frame = first; running_; ++frame) {
        feed.Feed(x, frame);
        if (stereo && frame % 20 == 0) FeedStereo(x, frame);
        if (frame % 50 == 0) {
          x.get_csv_writer_queue_size();
          if (std::strlen(x.get_version()) == 0) Library::Quit(13, "get_version answered nothing");
        }
        next_ = frame + 1;
        usleep(1'000);
      }
    });
  }
  // Ends the feed; the next free frame id.
  std::int64_t Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return next_.load();
  }
  ~Feeder() { Stop(); }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::int64_t> next_{0};
  std::thread thread_;
};

// What a recording's IMU file holds: its rows (after the header), each whole, and the last one's frame.
struct Rows {
  std::int64_t count = 0;
  std::int64_t last = -1;
  bool whole = true;
};

Rows ImuRows(const std::string& file) {
  Rows rows;
  const std::string text = ReadFile(file);
  std::size_t at = text.find("\r\n");
  if (at == std::string::npos) return rows;
  at += 2;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      rows.whole = false;  // a row cut short
      break;
    }
    const std::string row = text.substr(at, end - at);
    std::size_t commas = 0;
    for (char c : row) commas += c == ',';
    if (commas != 12) rows.whole = false;
    rows.last = std::atoll(row.c_str() + row.rfind(',') + 1);
    ++rows.count;
    at = end + 2;
  }
  return rows;
}

// Says what the file holds against what the library accepted; true when it holds every row, whole,
// the last one included.
bool ReportRows(const std::string& file, const ImuFeed& feed) {
  const Rows rows = ImuRows(file);
  const bool all = rows.whole && rows.count == feed.Accepted() && rows.last == feed.Last();
  Say("IMU.csv: accepted %lld rows, the last %lld; the file holds %lld, the last %lld%s: %s",
      static_cast<long long>(feed.Accepted()), static_cast<long long>(feed.Last()), static_cast<long long>(rows.count),
      static_cast<long long>(rows.last), rows.whole ? "" : ", a row cut short", all ? "all rows" : "rows lost");
  return all;
}

std::string RecordingDocument(const std::string& folder) {
  return "output_path: '" + folder + "'\nenabled_sensors: [headset_imu, headpose]\n";
}

int Answered(const char* name, int result) {
  Say("%s answered %d", name, result);
  return result;
}

// The library's objects of one use.
struct Made {
  CVRecorderHandle* recorder = nullptr;
  PerceptionManagerHandle* manager = nullptr;
  HeadposeTrackerHandle* headpose = nullptr;
  ScreenTrackerHandle* screen = nullptr;
};

void StartRecording(const Exports& x, Made& made, const std::string& folder) {
  made.recorder = x.create_recorder();
  if (!made.recorder || x.start_recording(made.recorder, RecordingDocument(folder).c_str()) != 0)
    Library::Quit(14, "start_recording failed");
}

void StartManager(const Exports& x, Made& made, const Options& o) {
  made.manager = x.create_perception_manager();
  if (!made.manager || x.initialize_perception_manager(made.manager, Document(o, "manager.yaml").c_str()) != 0 ||
      x.start_perception_manager(made.manager) != 0)
    Library::Quit(15, "the perception manager did not start");
}

void StartHeadpose(const Exports& x, Made& made, const Options& o) {
  made.headpose = x.create_headpose_tracker();
  if (!made.headpose || x.initialize_headpose_tracker(made.headpose, Document(o, "headpose.yaml").c_str()) != 0)
    Library::Quit(16, "the head-pose tracker did not start");
}

void StartScreenTracker(const Exports& x, Made& made, const Options& o) {
  made.screen = x.create_screen_tracker();
  if (!made.screen || x.initialize_screen_tracker(made.screen, Document(o, "screen_tracker.yaml").c_str()) != 0 ||
      x.start_screen_tracker(made.screen) != 0)
    Library::Quit(17, "the screen tracker did not start");
}

bool HasHeadpose(const Exports& x, HeadposeTrackerHandle* tracker, std::int64_t* stamp) {
  float pose[7] = {};
  return x.get_headpose(tracker, stamp, pose) == 0;
}

bool HasScreenPose(const Exports& x, ScreenTrackerHandle* tracker) {
  ScreenPose pose;
  std::memset(&pose, 0, sizeof pose);
  return x.get_screen_pose(tracker, &pose) == 0 && pose.timestamp_ns != 0;
}

// Stops and frees what `made` holds, trackers first; true when every call answered 0.
bool EndAll(const Exports& x, Made& made) {
  bool ok = true;
  if (made.recorder) {
    ok &= Answered("stop_recording", x.stop_recording(made.recorder)) == 0;
    x.free_recorder(made.recorder);
    Say("free_recorder returned");
  }
  if (made.screen) {
    ok &= Answered("stop_screen_tracker", x.stop_screen_tracker(made.screen)) == 0;
    x.free_screen_tracker(made.screen);
    Say("free_screen_tracker returned");
  }
  if (made.headpose) {
    x.free_headpose_tracker(made.headpose);
    Say("free_headpose_tracker returned");
  }
  if (made.manager) {
    ok &= Answered("stop_perception_manager", x.stop_perception_manager(made.manager)) == 0;
    x.free_perception_manager(made.manager);
    Say("free_perception_manager returned");
  }
  made = Made{};
  return ok;
}

// The library's console lines go with the rest of the host's output.
void ConsoleToStandardError() { dup2(2, 1); }

// A recording the host's exit code stops and frees: the feed ends, one last row, the stop; the file
// then holds every row the library accepted.
class Recording : public Scenario {
 public:
  void Start(Options& o) override {
    ConsoleToStandardError();
    x_ = new Exports(o.perception);
    x_->native_register_log_callbacks(&OnLog);
    if (x_->initialize_sensor_hub() != 0) Library::Quit(18, "initialize_sensor_hub failed");
    StartRecording(*x_, made_, o.folder + "/rec");
    feeder_ = new Feeder(*x_, feed_, 1, false);
    AwaitOrQuit([&] { return feed_.Accepted() > 50; }, 19, "the feed");
    Say("recording");
  }
  void AtExit(Options& o) override {
    const std::int64_t last = feeder_->Stop();
    Say("the feed joined");
    bool ok = Answered("update_headset_imu", feed_.Feed(*x_, last)) == 0;
    ok &= EndAll(*x_, made_);
    ok &= ReportRows(o.folder + "/rec/IMU.csv", feed_);
    Say(ok ? "done" : "a call failed");
  }

 private:
  Exports* x_ = nullptr;
  Made made_;
  ImuFeed feed_;
  Feeder* feeder_ = nullptr;
};

// The perception manager with the head-pose and screen trackers on its pipeline, fed until the host's
// exit code stops and frees them all.
class Trackers : public Scenario {
 public:
  void Start(Options& o) override {
    ConsoleToStandardError();
    x_ = new Exports(o.perception);
    x_->native_register_log_callbacks(&OnLog);
    if (x_->initialize_sensor_hub() != 0) Library::Quit(18, "initialize_sensor_hub failed");
    StartManager(*x_, made_, o);
    StartHeadpose(*x_, made_, o);
    StartScreenTracker(*x_, made_, o);
    feeder_ = new Feeder(*x_, feed_, 1, true);
    std::int64_t stamp = 0;
    AwaitOrQuit([&] { return HasHeadpose(*x_, made_.headpose, &stamp) && HasScreenPose(*x_, made_.screen); }, 19,
                "the trackers' first poses");
    Say("tracking");
  }
  void AtExit(Options&) override {
    const std::int64_t last = feeder_->Stop();
    Say("the feed joined");
    bool ok = Answered("update_headset_imu", feed_.Feed(*x_, last)) == 0;
    std::int64_t stamp = 0;
    ok &= HasHeadpose(*x_, made_.headpose, &stamp) && stamp == last * 1'000'000;
    ok &= HasScreenPose(*x_, made_.screen);
    ok &= EndAll(*x_, made_);
    Say(ok ? "done" : "a call failed");
  }

 private:
  Exports* x_ = nullptr;
  Made made_;
  ImuFeed feed_;
  Feeder* feeder_ = nullptr;
};

// The library's threads: the ids of the host's threads now.
std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    closedir(d);
  }
  return ids;
}

std::string ThreadName(int id) {
  std::string name = ReadFile("/proc/self/task/" + std::to_string(id) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Waits (10 s at most) until no thread is left beyond `before`; names those that are.
std::string ThreadsLeft(const std::set<int>& before) {
  std::string left;
  for (int i = 0; i < 1000; ++i) {
    left.clear();
    for (int id : ThreadIds())
      if (!before.count(id)) left += (left.empty() ? "" : ", ") + ThreadName(id);
    if (left.empty()) break;
    usleep(10'000);
  }
  return left;
}

// The host's dlclose, and whether the loader then still has the library mapped.
bool UnloadAndCheck(Library& library) {
  const std::string path = library.path;
  const bool accepted = library.Unload();
  void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still) dlclose(still);
  Say("dlclose %s; the library is %s", accepted ? "accepted" : "refused", still ? "still mapped" : "unmapped");
  return accepted && !still;
}

// A recording the host never stops: 200 rows fed from the host's second thread, then the exit (or the
// unload first, when asked); every row the library accepted is to reach the file.
class Unstopped : public Scenario {
 public:
  explicit Unstopped(bool unload) : unload_(unload) {}
  void Start(Options& o) override {
    ConsoleToStandardError();
    const std::set<int> before = ThreadIds();
    Exports x(o.perception);
    x.native_register_log_callbacks(&OnLog);
    if (x.initialize_sensor_hub() != 0) Library::Quit(18, "initialize_sensor_hub failed");
    Made made;
    StartRecording(x, made, o.folder + "/rec");
    std::thread feeder([&] {
      for (std::int64_t frame = 1; frame <= 200; ++frame) feed_.Feed(x, frame);
    });
    feeder.join();
    Say("accepted %lld rows, the last %lld", static_cast<long long>(feed_.Accepted()),
        static_cast<long long>(feed_.Last()));
    if (!unload_) return;
    const bool unmapped = UnloadAndCheck(o.perception);
    const bool all = ReportRows(o.folder + "/rec/IMU.csv", feed_);
    const std::string left = ThreadsLeft(before);
    if (!left.empty()) Say("threads left: %s", left.c_str());
    Say(unmapped && all && left.empty() ? "done" : "the unload lost something");
  }

 private:
  bool unload_;
  ImuFeed feed_;
};

// One thread of the host that outlives every load: it runs what it is handed, one task at a time,
// and ends when the host lets it go, after the last unload.
class HostThread {
 public:
  HostThread() : thread_([this] { Loop(); }) {}
  ~HostThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = std::move(task);
    }
    changed_.notify_all();
  }
  // Returns once the task handed over has returned.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !task_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || task_; });
      if (!task_) return;
      lock.unlock();
      task_();
      lock.lock();
      task_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool quit_ = false;
  std::thread thread_;
};

// Loads the library --rounds times (the host's own load is the first): each load records, runs the
// manager and the head-pose tracker, fed from a host thread that lives through every load and queries
// as well, then ends what it made (or leaves it all alive, when asked) and unloads the library. Every
// load has to work from both threads, and each unload has to leave the files whole and none of the
// library's threads behind; the host thread ends after the last unload.
class Reload : public Scenario {
 public:
  explicit Reload(bool freed) : freed_(freed) {}
  void Start(Options& o) override {
    ConsoleToStandardError();
    const std::set<int> before = ThreadIds();
    bool ok = true;
    {
      HostThread second;
      for (int load = 0; load < o.rounds; ++load) {
        if (load > 0 && !o.perception.Load()) Library::Quit(10, "cannot load " + o.perception.path + " again");
        ok &= Use(o, load, second);
        ok &= UnloadAndCheck(o.perception);
        ok &= ReportRows(o.folder + "/rec/IMU.csv", feed_);
        const std::string left = ThreadsLeftBut(before, second_);
        Say("load %d: %s", load + 1, left.empty() ? "no thread of the library left" : ("threads left: " + left).c_str());
        ok &= left.empty();
      }
    }
    Say("the host thread ended after the last unload");
    Say(ok ? "done" : "a load failed");
  }

 private:
  // As ThreadsLeft, leaving out the host's own thread `host`.
  static std::string ThreadsLeftBut(std::set<int> before, int host) {
    before.insert(host);
    return ThreadsLeft(before);
  }

  bool Use(Options& o, int load, HostThread& second) {
    Exports x(o.perception);
    x.native_register_log_callbacks(&OnLog);
    if (x.initialize_sensor_hub() != 0) Library::Quit(18, "initialize_sensor_hub failed");
    feed_.Reset();
    Made made;
    StartRecording(x, made, o.folder + "/rec");
    StartManager(x, made, o);
    StartHeadpose(x, made, o);
    std::atomic<bool> feeding{true};
    std::atomic<bool> answered{true};
    std::atomic<std::int64_t> next{1};
    second.Post([&] {
      second_ = static_cast<int>(gettid());
      for (std::int64_t frame = 1; feeding; ++frame) {
        feed_.Feed(x, frame);
        if (frame % 20 == 0) {
          std::int64_t stamp = 0;
          answered = answered && HasHeadpose(x, made.headpose, &stamp) && std::strlen(x.get_version()) > 0 &&
                     x.get_csv_writer_queue_size() >= 0;
        }
        next = frame + 1;
        usleep(1'000);
      }
    });
    std::int64_t stamp = 0;
    AwaitOrQuit([&] { return HasHeadpose(x, made.headpose, &stamp) && feed_.Accepted() > 100; }, 19, "the feed");
    feeding = false;
    second.Wait();
    bool ok = answered && Answered("update_headset_imu", feed_.Feed(x, next)) == 0;
    ok &= HasHeadpose(x, made.headpose, &stamp) && stamp == next * 1'000'000;
    Say("load %d used from two threads", load + 1);
    if (freed_)
      ok &= EndAll(x, made);
    else
      kept_.push_back(made);  // the host still holds them at the unload, as a client that never freed them
    return ok;
  }

  bool freed_;
  ImuFeed feed_;
  std::vector<Made> kept_;
  int second_ = 0;  // the host thread's id
};

const Registration kRecording("pc-record", []() -> Scenario* { return new Recording; });
const Registration kTrackers("pc-trackers", []() -> Scenario* { return new Trackers; });
const Registration kUnstoppedExit("pc-unstopped-exit", []() -> Scenario* { return new Unstopped(false); });
const Registration kUnstoppedUnload("pc-unstopped-unload", []() -> Scenario* { return new Unstopped(true); });
const Registration kReload("pc-reload", []() -> Scenario* { return new Reload(true); });
const Registration kReloadUnfreed("pc-reload-unfreed", []() -> Scenario* { return new Reload(false); });

}  // namespace
}  // namespace host
