#include "w32/ctl/driverhost_process.h"

#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "w32/ctl/driverhost.h"

namespace w32::ctl {

DriverHostProcess::~DriverHostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool DriverHostProcess::Start(const std::string& path, const std::vector<std::string>& args,
                              std::chrono::milliseconds guard, bool echo, unsigned long fileLimit) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t owner = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid_ == 0) {
    // The host ends with its owner, also when the owner dies where no destructor runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != owner) _exit(127);
    if (fileLimit) {
      rlimit l{fileLimit, fileLimit};
      setrlimit(RLIMIT_NOFILE, &l);
    }
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  const auto until = std::chrono::steady_clock::now() + guard;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    if (read(out_, &c, 1) != 1) return false;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (echo) std::printf("[driver host] %s\n", line.c_str());
    if (line == "READY") return true;
    if (line.rfind("FAILED", 0) == 0) return false;
    line.clear();
  }
}

nlohmann::json DriverHostProcess::Command(const nlohmann::json& cmd) {
  const std::string reply = DriverHost::SendRemote(cmd.dump());
  if (reply.empty()) return nullptr;
  return nlohmann::json::parse(reply, nullptr, false);
}

int DriverHostProcess::Reap(bool block) {
  int status = -1;
  if (pid_ <= 0) return status;
  if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return -1;
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return status;
}

int DriverHostProcess::Stop() {
  if (pid_ <= 0) return -1;
  if (Command({{"cmd", "stop"}}).is_null()) kill(pid_, SIGTERM);
  return Reap(true);
}

int DriverHostProcess::Terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    const int status = Reap(false);
    if (pid_ <= 0) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string DriverHostProcess::BesideSelf(const std::string& fallback) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? fallback : (self.parent_path() / "w32sim-driverhost").string();
}

}  // namespace w32::ctl
