// What the Wine suite's tests share: the SDK itself (tests set up and read back state with Win32,
// independently of the backend under test), child processes that end on every way out, waits on
// state another process brings about, and the paths of the programs beside the tests.
// Include it after every w32 or product header: the SDK's macros start here.
#pragma once

#undef WINAPI
#undef CALLBACK
#undef APIENTRY
#undef IID_PPV_ARGS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/eventually.h"

namespace wine {

// Guards for state a Wine process brings about (service start under a cold prefix is slow).
inline constexpr auto kGuard = std::chrono::seconds(60);

inline std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

// The deliverables land in <build>\bin, the test programs in <build>\tests.
inline std::wstring Deliverable(const wchar_t* name) {
  const std::wstring tests = OwnFolder();
  return tests.substr(0, tests.find_last_of(L"\\/")) + L"\\bin\\" + name;
}
inline std::wstring TestProgram(const wchar_t* name) { return OwnFolder() + L"\\" + name; }

// A started program, ended (terminated) when the owner goes unless it already exited.
class Child {
 public:
  explicit Child(const std::wstring& commandLine) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring line = commandLine;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_))
      throw std::runtime_error("CreateProcessW failed: " + std::to_string(::GetLastError()));
    ::CloseHandle(pi_.hThread);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(pi_.hProcess, 1);
      ::WaitForSingleObject(pi_.hProcess, 10000);
    }
    ::CloseHandle(pi_.hProcess);
  }
  DWORD Pid() const { return pi_.dwProcessId; }
  HANDLE Handle() const { return pi_.hProcess; }
  bool Exited(DWORD ms = 0) const { return ::WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0; }
  // The exit code once it ended within the guard; STILL_ACTIVE otherwise.
  DWORD Wait(std::chrono::milliseconds guard = kGuard) const {
    ::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(guard.count()));
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

inline DWORD Run(const std::wstring& commandLine, std::chrono::milliseconds guard = kGuard) {
  return Child(commandLine).Wait(guard);
}

inline std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// Wine's own reg.exe, as a user or an installer would write the registry.
inline DWORD Reg(const std::wstring& arguments) { return Run(L"reg.exe " + arguments); }

inline bool KeyExists(HKEY root, const wchar_t* path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

inline LSTATUS ReadDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD& out) {
  DWORD size = sizeof out;
  return ::RegGetValueW(root, path, name, RRF_RT_REG_DWORD, nullptr, &out, &size);
}

inline std::string ReadFileText(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::wstring KnownFolder(const wchar_t* env) {
  wchar_t value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(env, value, MAX_PATH);
  return std::wstring(value, n);
}

inline bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline RECT WindowRectOf(HWND hwnd) {
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  return r;
}

// A top-level window as a program makes it.
struct WindowSpec {
  RECT rect{};
  const wchar_t* title = L"Wine suite window";
  DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
  DWORD exStyle = 0;
  HWND owner = nullptr;
};

// The suite's window class, filled with one colour wherever it is painted or printed.
inline const wchar_t* SuiteWindowClass(COLORREF fill = RGB(255, 255, 255)) {
  static const wchar_t kName[] = L"WineSuiteWindow";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (msg == WM_PRINTCLIENT) {
      RECT client{};
      ::GetClientRect(hwnd, &client);
      ::FillRect(reinterpret_cast<HDC>(wParam), &client,
                 reinterpret_cast<HBRUSH>(::GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)));
      return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  };
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hbrBackground = ::CreateSolidBrush(fill);
  wc.lpszClassName = kName;
  ::RegisterClassExW(&wc);  // a second registration of the process changes nothing
  return kName;
}

inline HWND CreateSuiteWindow(const WindowSpec& w) {
  return ::CreateWindowExW(w.exStyle, SuiteWindowClass(), w.title, w.style, w.rect.left, w.rect.top,
                           w.rect.right - w.rect.left, w.rect.bottom - w.rect.top, w.owner, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
}

// A top-level window on a thread of its own that serves its messages (other processes move and
// query it), closed and joined when the owner goes.
class OwnWindow {
 public:
  explicit OwnWindow(RECT r) : OwnWindow(WindowSpec{r}) {}
  explicit OwnWindow(const WindowSpec& spec) {
    thread_ = std::thread([this, spec] {
      threadId_ = ::GetCurrentThreadId();
      hwnd_ = CreateSuiteWindow(spec);
      ready_ = true;
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      if (::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
    });
    testsupport::Eventually([this] { return ready_.load(); }, kGuard);
  }
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  ~OwnWindow() {
    ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND Handle() const { return hwnd_; }
  RECT Rect() const { return WindowRectOf(hwnd_); }

 private:
  std::atomic<bool> ready_{false};
  DWORD threadId_ = 0;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

}  // namespace wine
