#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/sim_root.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/ctl/registry.h"
#include "w32/environment.h"
#include "w32/errors.h"
#include "w32/registry.h"

using namespace w32;

namespace {

const BYTE* Bytes(const char16_t* s) { return reinterpret_cast<const BYTE*>(s); }

class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    ctl::Inject::clear();
    ctl::Environment::clearProcessOverrides();
  }

  HKEY Create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &h, &disp), ERROR_SUCCESS);
    return h;
  }

  testsupport::ScopedSimRoot root_;
};

TEST_F(Registry, QueryKeepsExactBytesAndTheSizeProtocol) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Virelith");
  // A REG_SZ written without its NUL reads back without it.
  ASSERT_EQ(RegSetValueExW(k, u"Name", 0, REG_SZ, Bytes(u"abc"), 6), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);
  BYTE small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size = sizeof small;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  BYTE buf[16];
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(buf, u"abc", 6), 0);
  EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, nullptr, buf, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  // Replacing keeps the value's place; the default value has the empty name.
  ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>("\x01\0\0\0"), 4), ERROR_SUCCESS);
  DWORD dw = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"", nullptr, &type, reinterpret_cast<BYTE*>(&dw), &size), ERROR_SUCCESS);
  EXPECT_EQ(dw, 1u);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, KeysIgnoreCaseButKeepIt) {
  HKEY k = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Virelith\\Layouts", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\virelith", 0, nullptr, 0, KEY_READ, nullptr, &again, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  char16_t name[32];
  DWORD cch = 32;
  ASSERT_EQ(RegEnumKeyExW(again, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"Layouts");
  RegCloseKey(again);
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(Registry, EnumerationOrdersAndBufferRules) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Enum");
  for (auto n : {u"gamma", u"Beta", u"alpha2", u"ALPHA", u"_under"}) RegCloseKey(Create(k, n));
  std::vector<std::u16string> keys;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD cch = 64;
    LSTATUS r = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    keys.emplace_back(name, cch);
  }
  // Upper-cased ordinal order: '_' (0x5F) sorts after the letters.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"ALPHA", u"alpha2", u"Beta", u"gamma", u"_under"}));
  char16_t tiny[3];
  DWORD cch = 3;
  EXPECT_EQ(RegEnumKeyExW(k, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  for (auto n : {u"zeta", u"Alpha", u"mid"}) RegSetValueExW(k, n, 0, REG_SZ, Bytes(u"v"), 4);
  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD nch = 64, type = 0, size = 0;
    LSTATUS r = RegEnumValueW(k, i, name, &nch, nullptr, &type, nullptr, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    values.emplace_back(name, nch);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));  // insertion order
  char16_t name[64];
  DWORD nch = 64, size = 1;
  BYTE one[1];
  EXPECT_EQ(RegEnumValueW(k, 0, name, &nch, nullptr, nullptr, one, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  nch = 4;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &nch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(k);
}

TEST_F(Registry, GetValueFiltersTypesAndAddsTheNul) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Get");
  RegSetValueExW(k, u"NoNul", 0, REG_SZ, Bytes(u"abc"), 6);
  DWORD dword = 7;
  RegSetValueExW(k, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4);
  RegSetValueExW(k, u"Short", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 2);
  RegSetValueExW(k, u"Where", 0, REG_EXPAND_SZ, Bytes(u"%VL_REG_DIR%\\x"), 30);
  RegSetValueExW(k, u"List", 0, REG_MULTI_SZ, Bytes(u"a\0b"), 6);
  SetEnvironmentVariableW(u"VL_REG_DIR", u"C:\\D");

  DWORD type = 0, size = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"NoNul", RRF_RT_REG_SZ, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);  // the NUL is added
  char16_t text[16];
  size = 6;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"NoNul", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  ASSERT_EQ(RegGetValueW(k, nullptr, u"NoNul", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"abc");

  DWORD got = 0;
  size = 4;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Count", RRF_RT_REG_DWORD, &type, &got, &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Count", RRF_RT_REG_SZ, &type, text, &size), ERROR_UNSUPPORTED_TYPE);
  size = 4;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Short", RRF_RT_DWORD, &type, &got, &size), ERROR_DATATYPE_MISMATCH);
  got = 0xFFFFFFFF;
  size = 4;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Missing", RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr, &got, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(got, 0u);

  // Taking REG_EXPAND_SZ while expanding is refused, also beside other types (as Windows does);
  // a filter of every type is not.
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Where", RRF_RT_REG_EXPAND_SZ, &type, text, &size), ERROR_INVALID_PARAMETER);
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Where", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, &type, text, &size),
            ERROR_INVALID_PARAMETER);
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Where", RRF_RT_ANY, &type, text, &size), ERROR_SUCCESS);
  size = sizeof text;
  ASSERT_EQ(RegGetValueW(k, nullptr, u"Where", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), u"C:\\D\\x");
  size = sizeof text;
  ASSERT_EQ(RegGetValueW(k, nullptr, u"Where", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(std::u16string(text), u"%VL_REG_DIR%\\x");
  EXPECT_EQ(RegGetValueW(k, nullptr, u"Where", RRF_RT_REG_EXPAND_SZ, &type, text, &size), ERROR_INVALID_PARAMETER);
  // LSTATUS only: the last error stays as it was, also when expansion meets an unknown variable.
  RegSetValueExW(k, u"Unknown", 0, REG_EXPAND_SZ, Bytes(u"%VL_NOT_SET%"), 26);
  SetLastError(1234);
  size = sizeof text;
  ASSERT_EQ(RegGetValueW(k, nullptr, u"Unknown", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"%VL_NOT_SET%");
  EXPECT_EQ(RegQueryValueExW(k, u"Nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), 1234u);

  size = 0;
  ASSERT_EQ(RegGetValueW(k, nullptr, u"List", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);  // "a\0b\0\0"
  EXPECT_EQ(RegGetValueW(k, nullptr, u"List", 0, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\None", u"x", RRF_RT_ANY, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, MachineHiveWritesNeedElevation) {
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Virelith", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_WRITE, &h), ERROR_FILE_NOT_FOUND);
  ctl::Registry::seed("HKLM", R"({"SOFTWARE\\Virelith": {"Version": {"REG_SZ": "1.1.14"}}})");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Virelith", 0, KEY_SET_VALUE, &h), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Virelith", 0, KEY_READ, &h), ERROR_SUCCESS);
  char16_t v[16];
  DWORD size = sizeof v;
  ASSERT_EQ(RegQueryValueExW(h, u"Version", nullptr, nullptr, reinterpret_cast<BYTE*>(v), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(v), u"1.1.14");
  EXPECT_EQ(RegSetValueExW(h, u"Version", 0, REG_SZ, Bytes(u"2"), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(h, u"Version"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Virelith"), ERROR_ACCESS_DENIED);
  RegCloseKey(h);

  ctl::Token admin;
  admin.elevated = true;
  admin.integrity = 0x3000;
  ctl::Processes::setToken(static_cast<DWORD>(::getpid()), admin);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Virelith", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(h, u"Version", 0, REG_SZ, Bytes(u"2"), 4), ERROR_SUCCESS);
  RegCloseKey(h);
  // A key opened for reading cannot write, even elevated.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Virelith", 0, KEY_READ, &h), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(h, u"Version", 0, REG_SZ, Bytes(u"3"), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(h);
}

TEST_F(Registry, DeletingKeysAndTrees) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Tree\\A\\B");
  RegSetValueExW(k, u"v", 0, REG_SZ, Bytes(u"x"), 4);
  RegCloseKey(k);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree\\A"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree\\A\\b"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree\\A\\B"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Tree\\A\\C\\D"));
  HKEY tree = Create(HKEY_CURRENT_USER, u"Software\\Tree");
  RegSetValueExW(tree, u"keep?", 0, REG_SZ, Bytes(u"x"), 4);
  EXPECT_EQ(RegDeleteTreeW(tree, u"a"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tree\\A", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(tree, u"a"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(Create(tree, u"Again"));
  EXPECT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS);  // empties the key itself
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(tree, u"keep?", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(tree, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValueW(tree, u"nothing"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(tree);
  auto j = ctl::Registry::journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back(), "RegDeleteTreeW HKCU\\Software\\Tree");
}

TEST_F(Registry, NarrowCallsConvertStringsOnly) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Narrow");
  ASSERT_EQ(RegSetValueExA(k, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("h\xC3\xA9"), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\x01\x02"), 2), ERROR_SUCCESS);
  DWORD size = 0;
  RegQueryValueExW(k, u"Text", nullptr, nullptr, nullptr, &size);
  EXPECT_EQ(size, 6u);  // "hé\0" in UTF-16
  char out[8];
  size = sizeof out;
  ASSERT_EQ(RegQueryValueExA(k, "text", nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(out, "h\xC3\xA9");
  size = sizeof out;
  ASSERT_EQ(RegQueryValueExA(k, "Bin", nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);
  char name[8];
  DWORD cch = sizeof name;
  ASSERT_EQ(RegEnumValueA(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, cch), "Bin");
  RegCloseKey(k);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Narrow"), ERROR_SUCCESS);
}

TEST_F(Registry, SeedAndDumpRoundTrip) {
  ctl::Registry::seed("HKCU", R"({
    "Software\\Virelith": {"Mode": {"REG_SZ": "demo"}, "Count": {"REG_DWORD": 3},
                           "List": {"REG_MULTI_SZ": ["a", "b"]}, "Raw": {"type": 1, "hex": "6100"},
                           "Blob": {"REG_BINARY": "00ff"}, "Big": {"REG_QWORD": 4294967296}},
    "Software\\Virelith\\Empty": {}
  })");
  auto dump = nlohmann::ordered_json::parse(ctl::Registry::dump("HKCU"));
  auto expected = nlohmann::ordered_json::parse(R"({
    "Software": {},
    "Software\\Virelith": {"Mode": {"REG_SZ": "demo"}, "Count": {"REG_DWORD": 3},
                           "List": {"REG_MULTI_SZ": ["a", "b"]}, "Raw": {"type": 1, "hex": "6100"},
                           "Blob": {"REG_BINARY": "00ff"}, "Big": {"REG_QWORD": 4294967296}},
    "Software\\Virelith\\Empty": {}
  })");
  EXPECT_EQ(dump, expected) << dump.dump(1);
}

TEST_F(Registry, FailuresArmedByTheControlSide) {
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Fail\\One"));
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Fail\\Two"));
  ctl::Registry::fail("RegOpenKeyExW", "software\\fail", ERROR_ACCESS_DENIED, ctl::Occurrence::next(1));
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Fail", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Fail", 0, KEY_READ, &k), ERROR_SUCCESS);
  ctl::Inject::arm({"RegEnumKeyExW", ERROR_BADKEY, ctl::ArgEquals(1, "1")});
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  cch = 8;
  EXPECT_EQ(RegEnumKeyExW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_BADKEY);
  EXPECT_EQ(ctl::Registry::openKeys(), 1u);
  RegCloseKey(k);
  EXPECT_EQ(ctl::Registry::openKeys(), 0u);
}

TEST_F(Registry, EachUserHasItsOwnCurrentUserHive) {
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Mine"));
  std::string first = sim::kDefaultUserSid;
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "registry" / "users" / (first + ".json")));
  ctl::Token other;
  other.user = "S-1-5-21-9-9-9-1005";
  ctl::Processes::setToken(static_cast<DWORD>(::getpid()), other);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // The first user's hive is still reachable under HKEY_USERS.
  std::u16string path = std::u16string(first.begin(), first.end()) + u"\\Software\\Mine";
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Runs fn in a child process of the same sim root and returns its exit status.
template <class Fn>
int InChild(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = fn();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(Registry, ValuesWrittenByOneProcessAreReadByAnother) {
  int rc = InChild([] {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Virelith\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
      return 2;
    DWORD v = 0xC0FFEE;
    if (RegSetValueExW(k, u"FromChild", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS) return 3;
    RegCloseKey(k);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  DWORD got = 0, size = 4, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"software\\virelith\\shared", u"fromchild", RRF_RT_REG_DWORD, &type, &got,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(got, 0xC0FFEEu);
}

TEST_F(Registry, AKeyDeletedByAnotherProcessFailsWithKeyDeleted) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Doomed");
  RegSetValueExW(k, u"v", 0, REG_SZ, Bytes(u"x"), 4);
  int rc = InChild([] { return RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Doomed") == ERROR_SUCCESS ? 0 : 4; });
  ASSERT_EQ(rc, 0);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_SZ, Bytes(u"y"), 4), ERROR_KEY_DELETED);
  // A new key of the same name is another key.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Doomed"));
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegOpenKeyExW(k, u"Below", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

}  // namespace
