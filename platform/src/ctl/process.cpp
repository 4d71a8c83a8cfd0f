#include "w32/ctl/process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "../internal/process_internal.h"
#include "w32/sim/root.h"

namespace w32::ctl {

using namespace w32::procimpl;

void Processes::useScripted() { UseScripted(true); }
void Processes::useReal() { UseScripted(false); }

void Processes::exitAfter(std::chrono::nanoseconds t, DWORD exitCode, std::u16string image) {
  ScriptEntry e;
  e.kind = ScriptEntry::Kind::ExitAfter;
  e.after = t;
  e.exitCode = exitCode;
  e.image = std::move(image);
  AddScript(std::move(e));
}

void Processes::neverExit(std::u16string image) {
  ScriptEntry e;
  e.kind = ScriptEntry::Kind::NeverExit;
  e.image = std::move(image);
  AddScript(std::move(e));
}

void Processes::failToStart(DWORD error, std::u16string image) {
  ScriptEntry e;
  e.kind = ScriptEntry::Kind::FailToStart;
  e.error = error;
  e.image = std::move(image);
  AddScript(std::move(e));
}

std::vector<Processes::Launch> Processes::launches() {
  std::vector<Launch> out;
  for (const auto& l : Launches())
    out.push_back({l.application, l.commandLine, l.flags, l.environment, l.folder, l.scripted, l.started, l.pid,
                   l.error});
  return out;
}

void Processes::clearJournal() { ClearLaunches(); }

std::optional<nlohmann::json> Processes::record(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return sim::SelfRecord();
  return sim::ReadProcessRecord(pid);
}

void Processes::setToken(DWORD pid, const Token& token) {
  if (pid == static_cast<DWORD>(::getpid())) sim::SelfRecord();
  sim::UpdateProcessRecord(pid, [&](nlohmann::json& j) { j["token"] = token.ToJson(); });
}

Token Processes::token(DWORD pid) { return sim::ProcessToken(pid); }

std::vector<DWORD> Processes::endAll(std::chrono::milliseconds guard) {
  const auto self = static_cast<DWORD>(::getpid());
  std::vector<DWORD> ended;
  for (const DWORD pid : sim::LiveRecordedPids()) {
    if (pid == self) continue;
    const auto p = static_cast<pid_t>(pid);
    // A child of the layer leads a process group of its own, which holds its plain children too.
    if (::getpgid(p) == p)
      ::kill(-p, SIGKILL);
    else
      ::kill(p, SIGKILL);
    ended.push_back(pid);
  }
  const auto gone = [](DWORD pid) {
    return !sim::LinuxLive(static_cast<int>(pid));
  };
  for (const auto until = std::chrono::steady_clock::now() + guard; std::chrono::steady_clock::now() < until;) {
    if (std::all_of(ended.begin(), ended.end(), gone)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ended;
}

std::vector<Processes::PriorityCall> Processes::priorityCalls() {
  std::vector<PriorityCall> out;
  for (const auto& p : Priorities()) out.push_back({p.call, p.target, p.value, p.result});
  return out;
}

std::u16string Threads::description(DWORD tid) {
  auto t = LocalThread(tid);
  if (!t) return {};
  std::lock_guard<std::mutex> g(ThreadsMutex());
  return t->description;
}

DWORD Threads::suspendCount(DWORD pid, DWORD tid) {
  auto rec = sim::ReadProcessRecord(pid);
  if (!rec) return 0;
  auto threads = rec->value("threads", nlohmann::json::object());
  auto key = std::to_string(tid);
  return threads.contains(key) ? threads[key].value("suspend", DWORD{0}) : 0;
}

void Threads::setSuspendCount(DWORD pid, DWORD tid, DWORD count) {
  sim::UpdateProcessRecord(pid, [&](nlohmann::json& j) { j["threads"][std::to_string(tid)]["suspend"] = count; });
}

void Sessions::logOn(const std::string& userSid, DWORD session) { sim::SetConsole({session, userSid}); }
void Sessions::logOff() {
  auto c = sim::Console();
  sim::SetConsole({c.session, std::string()});
}
void Sessions::noConsoleSession() { sim::SetConsole({0xFFFFFFFFu, std::string()}); }

}  // namespace w32::ctl
