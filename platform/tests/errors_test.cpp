#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "w32/errors.h"

using namespace w32;

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FormatMessage, EnglishSystemTextsEndInCrLf) {
  struct Case {
    DWORD code;
    const char* text;
  };
  const Case cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {32, "The process cannot access the file because it is being used by another process.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {122, "The data area passed to a system call is too small.\r\n"},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {static_cast<DWORD>(E_ACCESSDENIED), "Access is denied.\r\n"},  // FACILITY_WIN32 reads as its code
  };
  for (const auto& c : cases) {
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    EXPECT_EQ(std::string(buf, n), c.text) << c.code;
    char16_t wbuf[512];
    DWORD wn = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0, wbuf,
                              512, nullptr);
    EXPECT_EQ(std::u16string(wbuf, wn), Wide(c.text)) << c.code;
  }
}

TEST(FormatMessage, AllocateBufferIsFreedWithLocalFree) {
  char16_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_PATH_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"The system cannot find the path specified.\r\n");
  EXPECT_EQ(text[n], 0);
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(FormatMessage, FailuresFollowWindows) {
  char buf[8];
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buf, sizeof buf,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char big[256];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0xDEAD, 0, big,
                           sizeof big, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2,
                           MAKELANGID(0x07, 0x01), big, sizeof big, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
}

TEST(NtStatus, MapsToWin32Codes) {
  struct Case {
    NTSTATUS status;
    ULONG win32;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_INVALID_DEVICE_REQUEST, 1},
      {STATUS_BUFFER_TOO_SMALL, 122},
      {STATUS_ACCESS_DENIED, 5},
      {STATUS_INVALID_PARAMETER, 87},
      {STATUS_NOT_SUPPORTED, 50},
      {STATUS_BUFFER_OVERFLOW, 234},
      {STATUS_OBJECT_NAME_NOT_FOUND, 2},
      {STATUS_UNSUCCESSFUL, 31},
      {static_cast<NTSTATUS>(0xC0070005u), 5},  // a wrapped Win32 code
      {static_cast<NTSTATUS>(0xC0DEC0DEu), 317},
  };
  for (const auto& c : cases) EXPECT_EQ(RtlNtStatusToDosError(c.status), c.win32) << std::hex << c.status;
}

TEST(Hresult, FromWin32AndNt) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_NT(STATUS_ACCESS_DENIED)), 0xD0000022u);
}

}  // namespace
