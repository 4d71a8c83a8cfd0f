// Feeds arbitrary bytes to the .npy and .npz readers: every input must end in a value or an
// exception, never in a read outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "logger/logger.h"
#include "utils/array_file/npy_reader.h"

using namespace Ombrivance::Utils;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Ombrivance::Logger::GetInstance().SetLevel(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto run = [&](auto&& fn) {
    std::FILE* fp = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!fp) return;
    try {
      fn(fp);
    } catch (const std::exception&) {
    }
    std::fclose(fp);
  };
  run([](std::FILE* fp) { load_the_npy_file(fp); });
  run([](std::FILE* fp) { npz_load_stream(fp); });
  run([](std::FILE* fp) { npz_load_stream(fp, "arr_0", "fuzz.npz"); });
  try {
    std::uint64_t element_size = 0;
    std::vector<std::uint64_t> shape;
    bool fortran = false;
    parse_npy_header(data, size, element_size, shape, fortran);
  } catch (const std::exception&) {
  }
  return 0;
}
