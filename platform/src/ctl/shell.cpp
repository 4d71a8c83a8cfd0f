#include "w32/ctl/shell.h"

#include "../shell_internal.h"

namespace w32::ctl {

nlohmann::json Shell::state() { return shellsim::ReadState(); }

std::vector<Shell::SpiCall> Shell::spiCalls() {
  std::lock_guard lk(shellsim::J().m);
  return shellsim::J().spi;
}

std::vector<Shell::Broadcast> Shell::broadcasts() {
  std::lock_guard lk(shellsim::J().m);
  return shellsim::J().broadcasts;
}

void Shell::clearJournal() {
  std::lock_guard lk(shellsim::J().m);
  shellsim::J().spi.clear();
  shellsim::J().broadcasts.clear();
}

void Shell::fail(const std::string& call, HRESULT hr, int count) {
  std::lock_guard lk(shellsim::J().m);
  shellsim::J().failures[call] = {hr, count};
}

void Shell::clearFailures() {
  std::lock_guard lk(shellsim::J().m);
  shellsim::J().failures.clear();
}

}  // namespace w32::ctl
