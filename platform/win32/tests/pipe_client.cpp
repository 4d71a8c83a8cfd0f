// Plays the 3D client towards the watchdog's pipe "\\.\pipe\Vigilor" under Wine: one message per
// run, with its own process id unless given another, and the answer read when the command has one.
//   win32_pipe_client <Name> [--data <text>] [--pid <id>] [--reply]
//   win32_pipe_client --idle      waits to be ended (a process for the cleanup tool to end)
// Exit code: 0 answered "OK" (or sent, without --reply), 1 answered "ERR", 2 no answer, 3 no pipe.
#include <string>

#include <nlohmann/json.hpp>

#include "wine_support.h"

int wmain(int argc, wchar_t** argv) {
  auto narrow = [](const std::wstring& w) {
    std::string s(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr,
                                                                   nullptr)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), static_cast<int>(s.size()), nullptr, nullptr);
    s.pop_back();
    return s;
  };
  if (argc >= 2 && std::wstring(argv[1]) == L"--idle") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc < 2) return 4;
  nlohmann::json message{{"Name", narrow(argv[1])}, {"ProcessId", std::to_string(::GetCurrentProcessId())}};
  bool reply = false;
  for (int i = 2; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a == L"--data" && i + 1 < argc) message["Data"] = narrow(argv[++i]);
    else if (a == L"--pid" && i + 1 < argc) message["ProcessId"] = narrow(argv[++i]);
    else if (a == L"--reply") reply = true;
  }

  HANDLE pipe = INVALID_HANDLE_VALUE;
  // The server has one instance and serves one message per connection: busy means wait.
  testsupport::Eventually(
      [&] {
        pipe = ::CreateFileW(L"\\\\.\\pipe\\Vigilor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return true;
        if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(L"\\\\.\\pipe\\Vigilor", 1000);
        return false;
      },
      wine::kGuard);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);

  const std::string text = message.dump();
  DWORD written = 0;
  if (!::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    ::CloseHandle(pipe);
    return 2;
  }
  int code = 0;
  if (reply) {
    char answer[64] = {};
    DWORD got = 0;
    code = 2;
    if (::ReadFile(pipe, answer, sizeof answer - 1, &got, nullptr)) {
      const std::string a(answer, got);
      code = a == "OK" ? 0 : a == "ERR" ? 1 : 2;
    }
  } else {
    // Without an answer the server ends the connection once it took the message.
    char none[8];
    DWORD got = 0;
    ::ReadFile(pipe, none, sizeof none, &got, nullptr);
  }
  ::CloseHandle(pipe);
  return code;
}
