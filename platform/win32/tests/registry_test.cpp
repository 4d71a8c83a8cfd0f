// The registry round trips the system relies on, between the w32 backend and Windows (here Wine):
// typed values written by one side and read by the other, the predefined roots (zero-extended in
// w32, sign-extended in the SDK), subkey enumeration, and the GraphicsDrivers subkeys the watchdog
// deletes after the cleanup tool ran, and the cleanup tool's cursor size read from a value that
// Wine's own reg.exe wrote.
#include <gtest/gtest.h>

#include <cstring>

#include "desktop_state/cursor_and_restore_setting.h"
#include "launch.h"
#include "w32/errors.h"
#include "w32/registry.h"

namespace {
// The w32 names the SDK's macros hide from here on.
const w32::HKEY kW32CurrentUser = w32::HKEY_CURRENT_USER;
const w32::HKEY kW32LocalMachine = w32::HKEY_LOCAL_MACHINE;
constexpr w32::LSTATUS kW32Success = w32::ERROR_SUCCESS;
constexpr w32::LSTATUS kW32NoMoreItems = w32::ERROR_NO_MORE_ITEMS;
}  // namespace

#include "wine_support.h"

namespace {

const char16_t* U(const wchar_t* s) { return reinterpret_cast<const char16_t*>(s); }

constexpr wchar_t kTestKey[] = L"Software\\Quorvane\\WineSuite";
constexpr wchar_t kConfiguration[] = L"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Configuration";
constexpr wchar_t kConnectivity[] = L"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Connectivity";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    for (const wchar_t* k : {L"LNX00000_1", L"LNX00000_2", L"SAM1234_3"}) {
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kConfiguration) + L"\\" + k).c_str());
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kConnectivity) + L"\\" + k).c_str());
    }
  }

  // The test key, opened through the backend from its zero-extended root.
  w32::HKEY OpenW32(bool create) {
    w32::HKEY key = nullptr;
    const w32::LSTATUS rc = create ? w32::RegCreateKeyExW(kW32CurrentUser, U(kTestKey), 0, nullptr, 0,
                                                          KEY_ALL_ACCESS, nullptr, &key, nullptr)
                                   : w32::RegOpenKeyExW(kW32CurrentUser, U(kTestKey), 0, KEY_ALL_ACCESS, &key);
    EXPECT_EQ(rc, kW32Success);
    return key;
  }
};

struct TypedCase {
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> bytes;
};

std::vector<BYTE> Wide(const wchar_t* s, std::size_t chars) {
  std::vector<BYTE> b(chars * sizeof(wchar_t));
  std::memcpy(b.data(), s, b.size());
  return b;
}

std::vector<TypedCase> TypedCases() {
  const DWORD dword = 0x12345678;
  const ULONGLONG qword = 0x0123456789ABCDEFull;
  std::vector<BYTE> d(sizeof dword), q(sizeof qword);
  std::memcpy(d.data(), &dword, sizeof dword);
  std::memcpy(q.data(), &qword, sizeof qword);
  return {
      {L"Text", REG_SZ, Wide(L"C:\\ProgramData\\Quorvane", 24)},
      {L"Expand", REG_EXPAND_SZ, Wide(L"%ProgramData%\\Quorvane", 23)},
      {L"Multi", REG_MULTI_SZ, Wide(L"one\0two\0\0", 9)},
      {L"Number", REG_DWORD, d},
      {L"Wide", REG_QWORD, q},
      {L"Bytes", REG_BINARY, {0, 1, 2, 0xFE, 0xFF}},
      {L"NoTerminator", REG_SZ, Wide(L"abc", 3)},
  };
}

// The -A calls take UTF-8, as on the stand-in: the programs' manifest sets the code page.
TEST(CodePage, IsUtf8ThroughTheManifest) {
  EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8));
  w32::HKEY key = nullptr;
  ASSERT_EQ(w32::RegCreateKeyExA(kW32CurrentUser, "Software\\Quorvane\\WineSuite\\Gr\xc3\xbc\xc3\x9f" "e", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr),
            kW32Success);
  w32::RegCloseKey(key);
  EXPECT_TRUE(wine::KeyExists(HKEY_CURRENT_USER, L"Software\\Quorvane\\WineSuite\\Gr\u00fc\u00dfe"));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quorvane\\WineSuite");
}

TEST_F(Registry, TypedValuesWrittenByTheBackendReadBackWithWin32AndTheOtherWay) {
  w32::HKEY key = OpenW32(true);
  for (const auto& c : TypedCases()) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    // Windows stores a string given without its NUL with one when a NUL follows the given bytes in
    // memory; a non-NUL unit after them keeps the bytes exact on every side.
    std::vector<BYTE> data = c.bytes;
    data.insert(data.end(), {'X', 0});
    ASSERT_EQ(w32::RegSetValueExW(key, U(c.name), 0, c.type, data.data(), static_cast<w32::DWORD>(c.bytes.size())),
              kW32Success);
    // The SDK reads what the backend wrote, bytes as they were.
    HKEY sdk = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_ALL_ACCESS, &sdk), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(::RegQueryValueExW(sdk, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    std::vector<BYTE> got(size);
    ASSERT_EQ(::RegQueryValueExW(sdk, c.name, nullptr, &type, got.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(got, c.bytes);
    // And the backend reads what the SDK writes, with the size protocol: NULL data asks for the
    // size, a short buffer gives ERROR_MORE_DATA.
    const std::wstring copy = std::wstring(c.name) + L"Copy";
    ASSERT_EQ(::RegSetValueExW(sdk, copy.c_str(), 0, c.type, data.data(), static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS);
    ::RegCloseKey(sdk);
    w32::DWORD w32Type = 0, w32Size = 0;
    ASSERT_EQ(w32::RegQueryValueExW(key, U(copy.c_str()), nullptr, &w32Type, nullptr, &w32Size), kW32Success);
    EXPECT_EQ(w32Size, c.bytes.size());
    std::vector<w32::BYTE> back(w32Size);
    w32::DWORD shortSize = w32Size - 1;
    EXPECT_EQ(w32::RegQueryValueExW(key, U(copy.c_str()), nullptr, &w32Type, back.data(), &shortSize),
              static_cast<w32::LSTATUS>(ERROR_MORE_DATA));
    ASSERT_EQ(w32::RegQueryValueExW(key, U(copy.c_str()), nullptr, &w32Type, back.data(), &w32Size), kW32Success);
    EXPECT_EQ(w32Type, c.type);
    EXPECT_EQ(std::vector<BYTE>(back.begin(), back.end()), c.bytes);
  }
  w32::RegCloseKey(key);
}

TEST_F(Registry, RegGetValueFiltersTypesTerminatesStringsAndExpands) {
  w32::HKEY key = OpenW32(true);
  ::SetEnvironmentVariableW(L"WINE_SUITE_FOLDER", L"C:\\Suite");
  const auto expand = Wide(L"%WINE_SUITE_FOLDER%\\x", 23);
  ASSERT_EQ(w32::RegSetValueExW(key, u"Expand", 0, REG_EXPAND_SZ, expand.data(), static_cast<w32::DWORD>(expand.size())),
            kW32Success);
  const auto bare = Wide(L"abcX", 4);  // stored without the X: no NUL after the given bytes
  ASSERT_EQ(w32::RegSetValueExW(key, u"Bare", 0, REG_SZ, bare.data(), 6), kW32Success);

  char16_t text[64] = {};
  w32::DWORD size = sizeof text;
  ASSERT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Expand", RRF_RT_REG_SZ, nullptr, text, &size), kW32Success);
  EXPECT_EQ(std::u16string(text), u"C:\\Suite\\x");
  size = sizeof text;
  ASSERT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                              text, &size),
            kW32Success);
  EXPECT_EQ(std::u16string(text), u"%WINE_SUITE_FOLDER%\\x");
  // Taking REG_EXPAND_SZ while expanding is refused, alone or beside other types; every type is not.
  for (const DWORD filter : {DWORD{RRF_RT_REG_EXPAND_SZ}, DWORD{RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ}}) {
    size = sizeof text;
    EXPECT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Expand", filter, nullptr, text, &size),
              static_cast<w32::LSTATUS>(ERROR_INVALID_PARAMETER));
  }
  size = sizeof text;
  EXPECT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Expand", RRF_RT_ANY, nullptr, text, &size), kW32Success);
  EXPECT_EQ(std::u16string(text), u"C:\\Suite\\x");
  // A string stored without its NUL is read with one added.
  size = sizeof text;
  ASSERT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Bare", RRF_RT_REG_SZ, nullptr, text, &size), kW32Success);
  // Windows documents the size with the added NUL (8); Wine 8 adds the NUL but reports the stored
  // 6 (platform/README.md). Callers use the terminated text, which both give.
  EXPECT_TRUE(size == 8u || size == 6u) << size;
  EXPECT_EQ(std::u16string(text), u"abc");
  // A type outside the filter.
  w32::DWORD number = 0;
  size = sizeof number;
  EXPECT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Bare", RRF_RT_REG_DWORD, nullptr, &number, &size),
            static_cast<w32::LSTATUS>(ERROR_UNSUPPORTED_TYPE));
  EXPECT_EQ(w32::RegGetValueW(kW32CurrentUser, U(kTestKey), u"Missing", RRF_RT_ANY, nullptr, nullptr, nullptr),
            static_cast<w32::LSTATUS>(ERROR_FILE_NOT_FOUND));
  w32::RegCloseKey(key);
}

TEST_F(Registry, SubkeysEnumerateInCaseInsensitiveOrderAndDeleteTreeRemovesThemWhole) {
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma\\deep", L"ALPHA2"}) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kTestKey) + L"\\" + sub).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  w32::HKEY key = OpenW32(false);
  std::vector<std::u16string> names;
  for (w32::DWORD i = 0;; ++i) {
    char16_t name[256];
    w32::DWORD length = 256;
    const w32::LSTATUS rc = w32::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == kW32NoMoreItems) break;
    ASSERT_EQ(rc, kW32Success);
    names.emplace_back(name, length);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma"}));
  ASSERT_EQ(w32::RegDeleteTreeW(key, u"gamma"), kW32Success);
  EXPECT_FALSE(wine::KeyExists(HKEY_CURRENT_USER, (std::wstring(kTestKey) + L"\\gamma").c_str()));
  EXPECT_TRUE(wine::KeyExists(HKEY_CURRENT_USER, (std::wstring(kTestKey) + L"\\beta").c_str()));
  w32::RegCloseKey(key);
}

TEST_F(Registry, TheWatchdogDeletesTheVirtualMonitorsGraphicsDriversSubkeysThatRegAddWrote) {
  // State as Windows leaves it after a session with the virtual monitor, written by reg.exe.
  for (const wchar_t* root : {kConfiguration, kConnectivity})
    for (const wchar_t* sub : {L"LNX00000_1", L"LNX00000_2", L"SAM1234_3"})
      ASSERT_EQ(wine::Reg(L"add \"HKLM\\" + std::wstring(root) + L"\\" + sub + L"\\00\" /v Timestamp /t REG_QWORD /d 1 /f"),
                0u);

  EXPECT_EQ(vigilor::DeleteRegistrySubkeysContaining(
                "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Configuration", "LNX00000"),
            2);
  EXPECT_EQ(vigilor::DeleteRegistrySubkeysContaining(
                "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Connectivity", "LNX00000"),
            2);
  for (const wchar_t* root : {kConfiguration, kConnectivity}) {
    EXPECT_FALSE(wine::KeyExists(HKEY_LOCAL_MACHINE, (std::wstring(root) + L"\\LNX00000_1").c_str()));
    EXPECT_FALSE(wine::KeyExists(HKEY_LOCAL_MACHINE, (std::wstring(root) + L"\\LNX00000_2").c_str()));
    EXPECT_TRUE(wine::KeyExists(HKEY_LOCAL_MACHINE, (std::wstring(root) + L"\\SAM1234_3\\00").c_str()));
  }
  // A key that is not there: nothing deleted, reported as -1.
  EXPECT_EQ(vigilor::DeleteRegistrySubkeysContaining("SYSTEM\\CurrentControlSet\\Control\\NoSuchKeyHere", "LNX"), -1);
  // The backend reaches HKLM through its zero-extended root too.
  w32::HKEY key = nullptr;
  EXPECT_EQ(w32::RegOpenKeyExW(kW32LocalMachine, U(kConfiguration), 0, KEY_READ, &key), kW32Success);
  w32::RegCloseKey(key);
}

TEST_F(Registry, TheCleanupToolPutsBackTheCursorSizeThatRegAddWroteAsItsBackup) {
  const std::wstring cursors = L"\"HKCU\\Control Panel\\Cursors\"";
  ASSERT_EQ(wine::Reg(L"add " + cursors + L" /v CursorBaseSize /t REG_DWORD /d 64 /f"), 0u);
  ASSERT_EQ(wine::Reg(L"add " + cursors + L" /v CursorBaseSizeBackup /t REG_DWORD /d 48 /f"), 0u);

  paneforge::ResetCursorSize();

  DWORD size = 0;
  ASSERT_EQ(wine::ReadDword(HKEY_CURRENT_USER, L"Control Panel\\Cursors", L"CursorBaseSize", size), ERROR_SUCCESS);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(wine::ReadDword(HKEY_CURRENT_USER, L"Control Panel\\Cursors", L"CursorBaseSizeBackup", size),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
