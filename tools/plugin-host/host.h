// plugin-host: a program that plays a host which links neither library (nor what they link: spdlog,
// tbb, OpenCV, the platform layer) and loads them at run time, as a real host does. What each run
// does is a scenario: it starts after the host's own start and may put work in the host's exit code
// (a global made at the start, an atexit handler registered before the libraries load or after).
// Everything the host says goes to standard error as "host: ..." lines, for the test that runs it.
#pragma once

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace host {

// One library the host loads, by its path.
struct Library {
  std::string path;
  void* handle = nullptr;
  // RTLD_NODELETE: the loader keeps the image mapped after the last dlclose (--nodelete).
  bool nodelete = false;

  bool Load();
  // The host's dlclose; true when the loader accepted it.
  bool Unload();
  // The export `name`; the host gives up (exit code 11) when the library lacks it.
  template <class F>
  F Get(const char* name) const {
    void* p = handle ? dlsym(handle, name) : nullptr;
    if (!p) Quit(11, std::string("no export ") + name + " in " + path);
    return reinterpret_cast<F>(p);
  }
  [[noreturn]] static void Quit(int code, const std::string& why);
};

enum class Place { None, Global, AtexitBefore, AtexitAfter };

struct Options {
  Place place = Place::None;
  std::string scenario;
  Library paneforge, perception;
  bool perceptionFirst = false;  // load order when both are given
  int exitCode = 37;
  std::string folder;  // a folder of the test's, for what the scenario writes
  int rounds = 1;
};

class Scenario {
 public:
  virtual ~Scenario() = default;
  // After the host's start and the libraries' load (in the order asked).
  virtual void Start(Options& options) = 0;
  // What the host's exit code does, wherever it was placed.
  virtual void AtExit(Options&) {}
};

// Scenarios make themselves known by name at the host's start.
using Maker = Scenario* (*)();
struct Registration {
  Registration(const char* name, Maker make);
};
Scenario* Make(const std::string& name);

// "host: <text>" on standard error, at once.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits up to `seconds` of real time until `done` holds; gives up with `code` otherwise.
template <class F>
void AwaitOrQuit(F&& done, int code, const char* what, int seconds = 60) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return;
    usleep(10'000);
  }
  Library::Quit(code, std::string("gave up waiting for ") + what);
}

// Marks on standard error the moment the host calls exit (steady clock, ns), for the test to time.
void MarkExit();

}  // namespace host
