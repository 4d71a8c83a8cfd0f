// The session's checks: one printed line each, and the verdict at the end.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace sessionsim {

class Checks {
 public:
  bool Expect(const std::string& what, bool ok, const std::string& detail = {}) {
    std::printf("[check] %s %s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : (": " + detail).c_str());
    std::fflush(stdout);
    if (!ok) failed_.push_back(what);
    ++count_;
    return ok;
  }
  template <class A, class B>
  bool Equal(const std::string& what, const A& got, const B& want) {
    const bool ok = got == want;
    return Expect(what, ok, ok ? fmt::format("{}", got) : fmt::format("got {}, expected {}", got, want));
  }
  // Prints the verdict; true when every check held.
  bool Report() const {
    std::printf("[session] %d checks, %zu failed\n", count_, failed_.size());
    for (const auto& f : failed_) std::printf("[session]   failed: %s\n", f.c_str());
    return failed_.empty();
  }

 private:
  int count_ = 0;
  std::vector<std::string> failed_;
};

}  // namespace sessionsim
