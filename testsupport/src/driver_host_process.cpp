#include "testsupport/driver_host_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "w32/ctl/driverhost.h"

namespace testsupport {

bool DriverHostProcess::Start(rlim_t fileLimit) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    if (fileLimit) {
      rlimit l{fileLimit, fileLimit};
      setrlimit(RLIMIT_NOFILE, &l);
    }
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(hostPath_.c_str(), hostPath_.c_str(), "--driver", driverPath_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  std::string line;
  pollfd p{out_, POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (poll(&p, 1, 15000) <= 0) return false;  // real guard for the host to come up
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.rfind("READY", 0) == 0;
}

nlohmann::json DriverHostProcess::Command(const nlohmann::json& cmd) {
  auto reply = w32::ctl::DriverHost::SendRemote(cmd.dump());
  return reply.empty() ? nlohmann::json{} : nlohmann::json::parse(reply);
}

void DriverHostProcess::Stop() {
  if (pid_ <= 0) return;
  Command({{"cmd", "stop"}});
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  close(out_);
}

int DriverHostProcess::Terminate() {
  kill(pid_, SIGTERM);
  int status = -1;
  for (auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < guard;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      close(out_);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

DriverHostProcess::~DriverHostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
