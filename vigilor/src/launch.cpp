#include "launch.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "virelith/support/files.h"
#include "virelith/support/process.h"
#include "virelith/support/product_process.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/registry.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/token.h"
#include "w32/userenv.h"

using namespace w32;
using paneforge::Utf8ToWide;
using paneforge::WideToUtf8;

namespace vigilor {

namespace {

bool FileExists(const std::u16string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::u16string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The user SID of a token, empty when it cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(info.data());
  const auto* sid = static_cast<const BYTE*>(user->User.Sid);
  return std::vector<BYTE>(sid, sid + GetLengthSid(user->User.Sid));
}

}  // namespace

PROCESSENTRY32W FindVirelithProcess() {
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFFu) return PROCESSENTRY32W{};
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) return PROCESSENTRY32W{};
  const std::vector<BYTE> user = TokenUserSid(token);
  CloseHandle(token);
  if (user.empty()) return PROCESSENTRY32W{};
  return paneforge::FindProductProcessFor(session, user);
}

std::u16string GetProcessExePath(std::uint32_t pid) { return paneforge::GetProcessImagePath(pid); }

bool RunAsConsoleUser(const std::string& program, const std::vector<std::string>& args, DWORD waitMs) {
  HANDLE userToken = nullptr;
  if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &userToken)) {
    spdlog::error("Could not get token for user");
    return false;
  }
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(userToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    spdlog::error("Could not duplicate token for user");
    CloseHandle(userToken);
    return false;
  }
  LPVOID environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, primary, FALSE)) {
    spdlog::warn("Failed to create environment block (error {}), proceeding without user environment", GetLastError());
    environment = nullptr;
  }
  std::vector<std::string> list{program};
  list.insert(list.end(), args.begin(), args.end());
  const auto [app, commandLine] = paneforge::BuildCommandLine(list);
  const std::u16string appW = Utf8ToWide(app);
  std::u16string lineW = Utf8ToWide(commandLine);  // the call may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = DETACHED_PROCESS | (environment ? CREATE_UNICODE_ENVIRONMENT : 0u);
  if (!CreateProcessAsUserW(primary, appW.c_str(), lineW.data(), nullptr, nullptr, FALSE, flags, environment, nullptr,
                            &si, &pi)) {
    spdlog::error("Could not start process (error {})", GetLastError());
    if (environment) DestroyEnvironmentBlock(environment);
    CloseHandle(primary);
    CloseHandle(userToken);
    return false;
  }
  if (environment) DestroyEnvironmentBlock(environment);
  spdlog::info("Process successfully run: {}", program);
  if (waitMs != 0) {
    spdlog::info("Waiting for {} to complete for {} ms", program, waitMs);
    const DWORD wait = WaitForSingleObject(pi.hProcess, waitMs);
    if (wait == WAIT_TIMEOUT) {
      spdlog::warn("{} did not exit in {} ms. Terminating", program, waitMs);
      if (!TerminateProcess(pi.hProcess, 1)) spdlog::error("TerminateProcess failed. Error code: {}", GetLastError());
    } else if (wait == WAIT_FAILED) {
      spdlog::error("WaitForSingleObject failed. Error code: {}", GetLastError());
    } else {
      spdlog::info("{} exited within timeout", program);
    }
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(primary);
  CloseHandle(userToken);
  return true;
}

std::string ReadVirelithInstallPath() {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane\\Virelith", 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    spdlog::error("Error opening registry key: {}", status);
    return {};
  }
  std::string result;
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key, u"Path", nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) {
    spdlog::error("Error querying registry value size: {}", status);
  } else {
    // Whatever its type: the bytes read as UTF-16 text, nothing expanded.
    std::vector<BYTE> data(size + sizeof(char16_t));
    status = RegQueryValueExW(key, u"Path", nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) {
      spdlog::error("Error reading registry value: {}", status);
    } else {
      std::u16string value(reinterpret_cast<const char16_t*>(data.data()), size / sizeof(char16_t));
      while (!value.empty() && value.back() == u'\0') value.pop_back();
      result = WideToUtf8(value);
      spdlog::info("Value of '{}': {}", "Path", result);
    }
  }
  RegCloseKey(key);
  return result;
}

bool LaunchVirelith(const std::vector<std::string>& args) {
  const std::string folder = ReadVirelithInstallPath();
  if (folder.empty()) {
    spdlog::error("LaunchVirelith: registry value HKLM\\SOFTWARE\\Quorvane\\Virelith\\Path is empty");
    return false;
  }
  const std::u16string program = paneforge::JoinPath(Utf8ToWide(folder), u"Virelith.exe");
  const std::string shown = WideToUtf8(program);
  if (!FileExists(program)) {
    spdlog::error("LaunchVirelith: exe does not exist at {}", shown);
    return false;
  }
  spdlog::info("LaunchVirelith: launching {}", shown);
  return RunAsConsoleUser(shown, args, 0);
}

bool RunZelmorWarden(const std::u16string& executablePath, const std::vector<std::string>& args) {
  std::u16string client = executablePath;
  if (!FileExists(client)) {
    spdlog::debug("executablePath {} doesn't exist. falling back to registry value", WideToUtf8(executablePath));
    const std::string folder = ReadVirelithInstallPath();
    if (folder.empty() || !FolderExists(Utf8ToWide(folder))) {
      spdlog::error("Virelith path does not exist: {}", WideToUtf8(executablePath));
      return false;
    }
    client = paneforge::JoinPath(Utf8ToWide(folder), u"Virelith.exe");
  }
  const std::size_t slash = client.find_last_of(u"\\/");
  const std::u16string parent = slash == std::u16string::npos ? std::u16string() : client.substr(0, slash);
  std::u16string stem = slash == std::u16string::npos ? client : client.substr(slash + 1);
  if (const std::size_t dot = stem.rfind(u'.'); dot != std::u16string::npos) stem.resize(dot);
  const std::u16string tool = paneforge::JoinPath(
      paneforge::JoinPath(paneforge::JoinPath(parent, stem + u"_Data"), u"StreamingAssets"), u"ZelmorWarden.exe");
  const std::string shown = WideToUtf8(tool);
  if (!FileExists(tool)) {
    spdlog::error("Zelmor path does not exist: {}", shown);
    return false;
  }
  spdlog::info("Zelmor path: {}", shown);
  return RunAsConsoleUser(shown, args, 30000);
}

bool ReadSettingsKey(const std::string& key) {
  const std::u16string path = Utf8ToWide(kSettingsPath);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    spdlog::debug("Settings file not present at {}, defaulting {} to {}", kSettingsPath, key, true);
    return true;
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    spdlog::warn("Could not open settings file {}, defaulting {} to {}", kSettingsPath, key, true);
    return true;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (doc.is_object()) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_boolean()) return it->get<bool>();
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("ReadSettingsKey parse error: {}, defaulting {} to {}", e.what(), key, true);
    return true;
  }
}

int DeleteRegistrySubkeysContaining(const std::string& keyPath, const std::string& fragment) {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(keyPath).c_str(), 0, 0x3001F, &key);
  if (status != ERROR_SUCCESS) {
    spdlog::error("Failed to open registry key: {}. Error: {}, {}", keyPath, status, GetLastError());
    return -1;
  }
  std::vector<std::u16string> matches;
  for (DWORD index = 0;; ++index) {
    char16_t name[257];
    DWORD length = 257;
    const LSTATUS r = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      spdlog::error("Failed to enumerate subkeys.");
      break;
    }
    const std::u16string subkey(name, length);
    if ((keyPath + "\\" + WideToUtf8(subkey)).find(fragment) != std::string::npos) matches.push_back(subkey);
  }
  for (const auto& name : matches) {
    spdlog::info("Deleting key: {}", WideToUtf8(name));
    const LSTATUS r = RegDeleteTreeW(key, name.c_str());
    if (r != ERROR_SUCCESS) spdlog::error("Failed to delete key: {}, error {}", WideToUtf8(name), r);
  }
  RegCloseKey(key);
  return static_cast<int>(matches.size());
}

}  // namespace vigilor
