// Writes the encrypted forms of the test models with the library's own encryption.
// usage: encrypt_test_models <folder> <key hex> <iv hex> <stem>...
#include <cstdio>
#include <string>

#include "utils/openvino/model_decryption/model_decryption.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string folder = std::string("Z:") + argv[1];  // a host folder, in the Windows form paths take
  using namespace Ombrivance::Utils::ModelDecryption;
  for (int i = 4; i < argc; ++i) {
    const std::string base = folder + "/" + argv[i];
    if (!EncryptOnnxModel(base + ".onnx", argv[2], argv[3]) ||
        !EncryptModel(base + ".xml", base + ".bin", argv[2], argv[3])) {
      std::fprintf(stderr, "could not encrypt %s\n", base.c_str());
      return 1;
    }
  }
  return 0;
}
