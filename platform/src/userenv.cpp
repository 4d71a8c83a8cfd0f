#include "w32/userenv.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/process_internal.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {

namespace detail {
std::vector<std::pair<std::u16string, std::u16string>> EnvironmentOfUser(const std::string& sid, bool inherit);
}  // namespace detail

BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit) {
  if (!lpEnvironment) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpEnvironment = nullptr;
  if (auto code = sim::Injected("CreateEnvironmentBlock")) {
    SetLastError(*code);
    return FALSE;
  }
  std::string sid = sim::CurrentToken().user;
  if (hToken) {
    auto token = sim::LookupHandleAs<procimpl::TokenObject>(hToken);
    if (!token) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    sid = token->state.user;
  }
  std::u16string block;
  for (const auto& [name, value] : detail::EnvironmentOfUser(sid, bInherit != FALSE)) {
    block += name;
    block += u'=';
    block += value;
    block += u'\0';
  }
  block += u'\0';
  if (block.size() == 1) block += u'\0';
  auto* mem = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, block.size() * sizeof(char16_t)));
  if (!mem) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(mem, block.data(), block.size() * sizeof(char16_t));
  *lpEnvironment = mem;
  return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment) {
  if (!lpEnvironment) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LocalFree(lpEnvironment);
  return TRUE;
}

}  // namespace w32
