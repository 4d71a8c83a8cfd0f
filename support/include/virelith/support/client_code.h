// The client's code as the engine runs it: which threads are inside a client callback now, and
// the threads the engine lets go rather than wait for.
//
// The engine never waits for the client's code running on another thread: a client commonly holds
// its own lock across a call to the engine while its callback takes that same lock. An owner that
// stops a thread (StoppableThread::Join, PeriodicThread::Stop) therefore joins it only while it
// runs the engine's code; a thread inside a client callback is let go instead. It is still owned:
// it stays in the registry here, with what it needs kept alive, and ends by itself once the
// callback returns, dropping those and its hold on the module last of all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "w32/clock.h"

namespace paneforge::client_code {

// While a Scope lives, the calling thread runs the client's `what` callback (a text that lives
// for the process, "frame captured" and the like). Scopes nest: the outermost one names it.
// Coming back from the client's code once the process has begun to exit, a thread other than the
// exiting one parks in the Scope's end for good: on Windows it would be gone by then, and the
// engine's code after the callback must not run into what static destruction frees.
class Scope {
 public:
  explicit Scope(const char* what) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool fromExport_;  // raised from the engine's code inside an export on this thread
};

// While an ExportCall lives, the calling thread runs the engine's code for the client's call of
// an export (the exports' guard makes one); a client callback it raises meanwhile is the client's
// code again. Once the process has begun to exit, a thread other than the exiting one that enters
// or leaves an export parks there for good, as it would be gone on Windows: the engine's code
// must not run into what static destruction frees.
class ExportCall {
 public:
  ExportCall() noexcept;
  ~ExportCall();
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;

 private:
  bool outer_;  // the thread was not running the engine's code of an export before
};

// Held from before a thread reads a client callback from where the client set it until it has
// entered it (Release, once its Scope lives) or found none: a wait for the callbacks elsewhere
// waits for it too, so a callback cleared before that wait does not start after it.
class Handover {
 public:
  Handover() noexcept;
  ~Handover() { Release(); }
  void Release() noexcept;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

 private:
  bool held_ = true;
};

// Inside a client callback on the calling thread.
bool OnThisThread();

// A client callback running now.
struct Running {
  std::string what;
  std::string thread;  // the thread's description, or its id when it has none
  std::thread::id id;
  bool letGo = false;  // the engine let that thread go rather than wait for it
};

// The client callbacks running now on threads other than the caller's.
std::vector<Running> Elsewhere();
// Waits until no client callback runs on another thread, but not past `deadline` (platform
// clock); what still runs then.
std::vector<Running> WaitElsewhere(w32::steady_clock::time_point deadline);

// The record a thread of the engine's own keeps for its life (StoppableThread and PeriodicThread
// make one for each thread they start).
struct ThreadRecord;
std::shared_ptr<ThreadRecord> NewThreadRecord();

// Runs on the engine's thread for the length of its body: from here on the thread is the
// record's. At the end, a thread that was let go drops what it was kept with and lets go of the
// module (FreeLibraryAndExitThread).
class EngineThread {
 public:
  explicit EngineThread(std::shared_ptr<ThreadRecord> record) noexcept;
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

 private:
  std::shared_ptr<ThreadRecord> record_;
};

// Joins `thread` (started with `record`) unless it runs the client's code: then it is let go, with
// `keep` held until it has ended, and the result is false. A thread that is about to end is
// joined; one in the engine's code is waited for as a join would. Until `joinUntil` (platform
// clock) it is waited for wherever it runs; a thread inside the client's code then is let go. From
// the thread itself it detaches (the thread finishes alone) and answers true.
bool JoinUnlessInClientCode(std::thread& thread, const std::shared_ptr<ThreadRecord>& record,
                            std::shared_ptr<void> keep = {}, w32::steady_clock::time_point joinUntil = {});

// Whether the thread of `record` runs the client's code now.
bool InClientCode(const std::shared_ptr<ThreadRecord>& record);

enum class Progress { Ended, InClientCode, Running };
// Waits until the thread of `record` has ended its body or runs the client's code, but not past
// `deadline` (platform clock); where it is then.
Progress WaitForEndOrClientCode(const std::shared_ptr<ThreadRecord>& record, w32::steady_clock::time_point deadline);

// Whether the calling thread was let go by its owner.
bool ThisThreadLetGo();
// Threads let go that have not ended yet.
std::size_t LetGoRunning();
// Keeps `keep` alive until every thread let go so far has ended; dropped at once when none runs.
void KeepUntilLetGoEnded(std::shared_ptr<void> keep);

// The exit hook's first step: from here on threads coming back from the client's code park.
void BeginProcessExit();
bool ProcessExiting();
// Once the exit has begun: waits until no thread but the caller runs the engine's code inside an
// export (those inside a client callback do not count), at most `limit` of real time; how many
// still do then.
int WaitForExportCalls(std::chrono::milliseconds limit);

}  // namespace paneforge::client_code
