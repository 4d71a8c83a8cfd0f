#include <openssl/crypto.h>

#include "utils/crypto/built_in_model_secrets.h"
#include "utils/crypto/crypto_utils.h"
#include "w32/environment.h"
#include "w32/errors.h"
#include "w32/registry.h"

using namespace w32;

namespace Ombrivance::Utils {

std::optional<std::string> EnvironmentSecret(const char* name) {
  std::string value(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    OPENSSL_cleanse(value.data(), value.size());
    value.assign(n, '\0');
  }
}

std::optional<std::string> ReadDeploymentSecret(const char16_t* value_name) {
  std::array<std::uint8_t, 32> masked{};
  DWORD size = static_cast<DWORD>(masked.size());
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane\\Virelith", value_name, RRF_RT_REG_BINARY,
                            nullptr, masked.data(), &size);
  if (rc != ERROR_SUCCESS || size != masked.size()) {
    OPENSSL_cleanse(masked.data(), masked.size());
    return std::nullopt;
  }
  std::string secret = BuildDefaultModelSecret(masked);
  OPENSSL_cleanse(masked.data(), masked.size());
  return secret;
}

std::optional<std::string> BuiltInModelKey() {
  if (!kBuiltInModelSecrets.present) return std::nullopt;
  return BuildDefaultModelSecret(kBuiltInModelSecrets.key);
}

std::optional<std::string> BuiltInModelIV() {
  if (!kBuiltInModelSecrets.present) return std::nullopt;
  return BuildDefaultModelSecret(kBuiltInModelSecrets.iv);
}

std::string GetModelKey() {
  // Read at every call, so a change takes effect at once; an empty value counts as set.
  if (auto env = EnvironmentSecret("QUORVANE_MODEL_KEY")) return *env;
  if (auto deployed = ReadDeploymentSecret(u"ModelKeyMasked")) return *deployed;
  return BuiltInModelKey().value_or(std::string());
}

}  // namespace Ombrivance::Utils
