// A writer of one document run straight from a shell (no process record of its own): saves it
// <count> times through the state-file writer, then prints "failed <n>" and exits 0.
//   outside_writer <Windows path> <count> <label>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "virelith/support/files.h"
#include "virelith/support/text.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: outside_writer <path> <count> <label>\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);  // each failure is logged; the saves themselves are not
  const std::u16string path = paneforge::Utf8ToWide(argv[1]);
  const int count = std::atoi(argv[2]);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string content = std::string("{\"writer\": \"") + argv[3] + "\", \"save\": " + std::to_string(i) + "}\n";
    if (!paneforge::WriteTextFile(path, content)) ++failed;
  }
  std::printf("failed %d\n", failed);
  return 0;
}
