// Any manifest text: the logo named in it is joined to the install folder only when the result stays
// inside that folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "w32/strings.h"
#include "windows/icon_texture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = w32::ToUtf16Lenient(std::string(reinterpret_cast<const char*>(data), size));
  const std::u16string folder = u"C:\\Program Files\\WindowsApps\\App";
  auto logo = paneforge::ManifestLogo(text);
  if (!logo) return 0;
  if (logo->empty() || logo->find(u'<') != std::u16string::npos) std::abort();
  auto joined = paneforge::JoinInsideFolder(folder, *logo);
  if (!joined) return 0;
  if (joined->rfind(folder + u"\\", 0) != 0) std::abort();
  // No segment may climb out, whichever separator it uses.
  std::u16string rest = joined->substr(folder.size());
  for (std::size_t at = 0; (at = rest.find(u"..", at)) != std::u16string::npos; ++at) {
    bool starts = at == 0 || rest[at - 1] == u'\\' || rest[at - 1] == u'/';
    bool ends = at + 2 == rest.size() || rest[at + 2] == u'\\' || rest[at + 2] == u'/';
    if (starts && ends) std::abort();
  }
  if (rest.find(u':') != std::u16string::npos) std::abort();
  try {
    paneforge::VariantScale(*joined);
  } catch (const std::exception&) {
  }
  return 0;
}
