// Stands in as "ffmpeg.exe" in a sim root. Debian's ffmpeg knows nothing of Windows paths, so
// every argument that is one ("C:\…", "Z:/…") is mapped to its native form; then the program
// replaces itself with /usr/bin/ffmpeg, so the pid, the pipes and the process record stay the
// ones its starter made.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "w32/files.h"

namespace {
bool IsWindowsPath(const std::string& a) {
  return a.size() > 2 && std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' && (a[2] == '\\' || a[2] == '/');
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args{"ffmpeg"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(IsWindowsPath(a) ? w32::NativePath(std::string_view(a)).string() : a);
  }
  // Without a standard error handle the output file could take descriptor 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  std::vector<char*> argvOut;
  for (auto& a : args) argvOut.push_back(a.data());
  argvOut.push_back(nullptr);
  ::execv("/usr/bin/ffmpeg", argvOut.data());
  std::perror("w32ffmpeg: /usr/bin/ffmpeg");
  return 127;
}
