// Readers: any JSON either yields a record or a JSON-library exception. Writers: any bytes in a
// record (unterminated texts, odd enum values, lone surrogates) serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/json_converters.h"

namespace {

template <class T>
void Serialise(const std::uint8_t* data, std::size_t size) {
  T record{};
  std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
  nlohmann::json j = record;
  (void)j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!j.is_discarded()) {
    try {
      const auto r = j.get<w32::RECT>();
      if (nlohmann::json(r).get<w32::RECT>() != r) std::abort();
    } catch (const nlohmann::json::exception&) {
    }
    try {
      const auto wp = j.get<w32::WINDOWPLACEMENT>();
      const auto back = nlohmann::json(wp).get<w32::WINDOWPLACEMENT>();
      if (back.flags != wp.flags || back.showCmd != wp.showCmd || !(back.rcNormalPosition == wp.rcNormalPosition))
        std::abort();
    } catch (const nlohmann::json::exception&) {
    }
  }

  Serialise<w32::DISPLAY_DEVICEA>(data, size);
  Serialise<w32::DISPLAYCONFIG_PATH_INFO>(data, size);
  Serialise<w32::DISPLAYCONFIG_TARGET_DEVICE_NAME>(data, size);
  Serialise<w32::DISPLAYCONFIG_SOURCE_DEVICE_NAME>(data, size);
  w32::DISPLAYCONFIG_MODE_INFO mode{};
  std::memcpy(&mode, data, size < sizeof mode ? size : sizeof mode);
  (void)nlohmann::json(&mode).dump();
  return 0;
}
