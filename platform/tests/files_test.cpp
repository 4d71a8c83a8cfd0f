#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace w32;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void TearDown() override { ctl::Inject::clear(); }

  static fs::path ProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

  fs::path Drive(char d) const { return root_.path() / "fs" / std::string(1, d); }

  void Put(const std::u16string& winPath, const std::string& bytes) {
    HANDLE h = CreateFileW(winPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
    ASSERT_EQ(put, bytes.size());
    ASSERT_TRUE(CloseHandle(h));
  }

  std::string Get(const std::u16string& winPath) {
    HANDLE h = CreateFileW(winPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out;
    char buf[7];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
  }

  testsupport::ScopedSimRoot root_;
};

TEST_F(Files, PathMapperPutsDrivesUnderTheRootAndIgnoresCase) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\ProgramData", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Virelith", nullptr));
  Put(u"C:\\ProgramData\\Virelith\\State.json", "{}");
  fs::path expected = Drive('c') / "ProgramData" / "Virelith" / "State.json";
  EXPECT_TRUE(fs::exists(expected));
  struct Case {
    std::u16string windows;
    fs::path native;
  };
  const Case cases[] = {
      {u"C:\\ProgramData\\Virelith\\State.json", expected},
      {u"c:/programdata/VIRELITH/state.JSON", expected},
      {u"\\\\?\\C:\\PROGRAMDATA\\virelith\\State.json", expected},
      {u"C:\\ProgramData\\.\\Other\\..\\Virelith\\State.json", expected},
      {u"C:\\ProgramData\\Virelith\\New File.txt", Drive('c') / "ProgramData" / "Virelith" / "New File.txt"},
      {u"D:\\Data\\x", Drive('d') / "Data" / "x"},
      {u"NUL", "/dev/null"},
      {u"C:\\somewhere\\nul", "/dev/null"},
  };
  for (const auto& c : cases) EXPECT_EQ(NativePath(c.windows), c.native) << ToUtf8(c.windows);
  EXPECT_EQ(NativePath(std::string_view("c:\\programdata\\virelith\\STATE.json")), expected);
  // The file is reached through any spelling.
  EXPECT_EQ(Get(u"C:\\PROGRAMDATA\\virelith\\state.json"), "{}");
}

TEST_F(Files, RelativePathsFollowTheCurrentDirectory) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Work", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\work"));
  char16_t buf[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\work");
  EXPECT_EQ(GetCurrentDirectoryW(3, buf), 8u);  // the size needed, NUL included
  Put(u"notes.txt", "x");
  EXPECT_TRUE(fs::exists(Drive('c') / "Work" / "notes.txt"));
  EXPECT_EQ(Get(u"..\\Work\\NOTES.TXT"), "x");
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Work\\notes.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Missing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetCurrentDirectoryW(u"C:\\");
}

// A process whose folder is not on the machine (a test's, a service's started from a host folder)
// starts in the system folder; `..` stops at the drive's root, so no relative path reaches the host.
TEST_F(Files, RelativePathsStayOnTheMachinesDrive) {
  const fs::path host = root_.path() / "host" / "a" / "b";
  fs::create_directories(host);
  ASSERT_EQ(::chdir(host.c_str()), 0);
  char16_t buf[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Windows\\system32");
  EXPECT_TRUE(fs::is_directory(Drive('c') / "Windows" / "system32"));
  struct Case {
    std::u16string windows;
    fs::path native;
  };
  const Case cases[] = {
      {u"..\\..\\..\\..\\..\\x", Drive('c') / "x"},
      {u"rec\\IMU.csv", Drive('c') / "Windows" / "system32" / "rec" / "IMU.csv"},
      {u".\\..\\..\\..\\Windows\\.\\y", Drive('c') / "Windows" / "y"},
      {u"/tmp/z", "/tmp/z"},  // rooted text keeps naming the host folder such a process came from
  };
  for (const auto& c : cases) EXPECT_EQ(NativePath(c.windows), c.native) << ToUtf8(c.windows);
  ASSERT_TRUE(CreateDirectoryW(u"..\\..\\..\\..\\..\\x", nullptr));
  Put(u"..\\..\\..\\..\\..\\x\\IMU.csv", "rows");
  EXPECT_EQ(Get(u"C:\\x\\IMU.csv"), "rows");
  EXPECT_FALSE(fs::exists(root_.path() / "host" / "x"));
  EXPECT_FALSE(fs::exists(host / "rec"));

  // A folder on one of the machine's drives, as a child inherits its parent's, is the current one.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Work", nullptr));
  ASSERT_EQ(::chdir((Drive('c') / "Work").c_str()), 0);
  n = GetCurrentDirectoryW(MAX_PATH, buf);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Work");
  EXPECT_EQ(NativePath(u"..\\..\\..\\w"), Drive('c') / "w");
  EXPECT_EQ(NativePath(u"\\tmp\\z"), Drive('c') / "tmp" / "z");
  ASSERT_EQ(::chdir(ProgramFolder().c_str()), 0);
}

// Text that is not UTF-8 names no file: it is refused as Windows refuses to make a path of it.
TEST_F(Files, PathTextThatIsNotUtf8IsRefused) {
  const fs::path host = root_.path() / "host";
  fs::create_directories(host);
  ASSERT_EQ(::chdir(host.c_str()), 0);
  for (std::string_view bad : {std::string_view("\xff\xfe"), std::string_view("C:\\rec\\\xc3\x28"),
                               std::string_view("rec\xed\xa0\x80\\IMU.csv"), std::string_view("\xc0\xaf..")}) {
    try {
      NativePath(bad);
      ADD_FAILURE() << "accepted " << testing::PrintToString(std::string(bad));
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
      EXPECT_STREQ(e.what(), "No mapping for the Unicode character exists in the target multi-byte code page.");
    }
  }
  EXPECT_EQ(NativePath(std::string_view("C:\\Ann Lee\\caf\xc3\xa9")), Drive('c') / "Ann Lee" / "caf\xc3\xa9");
  EXPECT_FALSE(fs::exists(Drive('c') / "rec"));
  EXPECT_TRUE(fs::is_empty(host));
  EXPECT_FALSE(fs::exists(Drive('c') / "Windows" / "system32" / "\xef\xbf\xbd\xef\xbf\xbd"));
  ASSERT_EQ(::chdir(ProgramFolder().c_str()), 0);
}

TEST_F(Files, CreateDispositionsAndTheirLastErrors) {
  HANDLE h = CreateFileW(u"C:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(u"C:\\A.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  h = CreateFileW(u"C:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  h = CreateFileW(u"C:\\a.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(u"C:\\missing.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileW(u"C:\\no\\such\\dir\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder opens only with backup semantics.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
  EXPECT_EQ(CreateFileW(u"C:\\dir", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = CreateFileW(u"C:\\dir", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(Files, BytesAreKeptExactlyAndPointersMove) {
  Put(u"C:\\log.txt", "line 1\r\nline 2\n");
  EXPECT_EQ(Get(u"C:\\log.txt"), "line 1\r\nline 2\n");  // no newline translation
  HANDLE h = CreateFileW(u"C:\\log.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 15);
  LARGE_INTEGER to{}, at{};
  to.QuadPart = -2;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_END));
  EXPECT_EQ(at.QuadPart, 13);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, "!!", 2, &put, nullptr));
  to.QuadPart = -100;
  EXPECT_FALSE(SetFilePointerEx(h, to, &at, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(Get(u"C:\\log.txt"), "line 1\r\nline !!");
  // Append-only access writes at the end.
  h = CreateFileW(u"C:\\log.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_TRUE(WriteFile(h, "end", 3, &put, nullptr));
  char b[4];
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(h, b, 4, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  EXPECT_EQ(Get(u"C:\\log.txt"), "line 1\r\nline !!end");
}

TEST_F(Files, ShareModesAreEnforcedWithinTheProcess) {
  Put(u"C:\\s.bin", "data");
  HANDLE reader = CreateFileW(u"C:\\s.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE second = CreateFileW(u"C:\\S.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  // A writer is refused while the reader shares read only; and a truncating create must not truncate.
  EXPECT_EQ(CreateFileW(u"C:\\s.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // So is a reader that does not share the reader's access.
  EXPECT_EQ(CreateFileW(u"C:\\s.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(u"C:\\s.bin"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(u"C:\\s.bin", u"C:\\t.bin", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(reader);
  EXPECT_EQ(Get(u"C:\\s.bin"), "data");
  HANDLE delShare = CreateFileW(u"C:\\s.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(DeleteFileW(u"C:\\s.bin"));
  CloseHandle(delShare);
}

TEST_F(Files, MoveCopyDeleteFollowWindowsCodes) {
  Put(u"C:\\one.txt", "1");
  Put(u"C:\\two.txt", "2");
  EXPECT_FALSE(MoveFileExW(u"C:\\one.txt", u"C:\\two.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(u"C:\\one.txt", u"C:\\TWO.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Get(u"C:\\two.txt"), "1");
  EXPECT_FALSE(MoveFileExW(u"C:\\one.txt", u"C:\\three.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(u"C:\\two.txt", u"C:\\nowhere\\two.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Across drives only with COPY_ALLOWED.
  EXPECT_FALSE(MoveFileExW(u"C:\\two.txt", u"D:\\two.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(MoveFileExW(u"C:\\two.txt", u"D:\\two.txt", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(Get(u"D:\\two.txt"), "1");
  EXPECT_EQ(GetFileAttributesW(u"C:\\two.txt"), INVALID_FILE_ATTRIBUTES);
  // A rename that only changes case keeps the new case.
  EXPECT_TRUE(MoveFileExW(u"D:\\two.txt", u"D:\\Two.TXT", 0));
  EXPECT_TRUE(fs::exists(Drive('d') / "Two.TXT"));
  EXPECT_TRUE(CopyFileW(u"D:\\two.txt", u"C:\\copy.txt", TRUE));
  EXPECT_FALSE(CopyFileW(u"D:\\two.txt", u"C:\\copy.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_TRUE(CopyFileW(u"D:\\two.txt", u"C:\\copy.txt", FALSE));
  EXPECT_EQ(Get(u"C:\\copy.txt"), "1");
  EXPECT_TRUE(DeleteFileW(u"C:\\COPY.TXT"));
  EXPECT_FALSE(DeleteFileW(u"C:\\copy.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(u"C:\\nodir\\copy.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, FoldersAndAttributes) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\Users", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\users", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put(u"C:\\Users\\f.txt", "");
  EXPECT_EQ(GetFileAttributesW(u"C:\\USERS"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\F.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\g.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Nobody\\g.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(PathFileExistsW(u"c:\\users\\f.TXT"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Users"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Users\\f.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  fs::permissions(Drive('c') / "Users" / "f.txt", fs::perms::owner_write | fs::perms::group_write |
                  fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\f.txt"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileW(u"C:\\Users\\f.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  fs::permissions(Drive('c') / "Users" / "f.txt", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(DeleteFileW(u"C:\\Users\\f.txt"));
  EXPECT_FALSE(DeleteFileW(u"C:\\Users"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\users"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\users"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, OpenReparsePointOpensTheLinkAndNeverItsTarget) {
  Put(u"C:\\target.txt", "keep");
  fs::create_directories(Drive('c') / "Logs");
  fs::create_symlink(Drive('c') / "target.txt", Drive('c') / "Logs" / "live.log");
  fs::create_symlink(Drive('c') / "absent.txt", Drive('c') / "Logs" / "dangling.log");
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  for (const char16_t* link : {u"C:\\Logs\\live.log", u"C:\\Logs\\dangling.log"}) {
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
      SCOPED_TRACE(std::to_string(disposition));
      HANDLE h = CreateFileW(link, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
      DWORD n = 0;
      EXPECT_FALSE(WriteFile(h, "through", 7, &n, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      EXPECT_EQ(n, 0u);
      char buf[8];
      EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
      EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(CreateFileW(link, GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  }
  EXPECT_EQ(Get(u"C:\\target.txt"), "keep");
  EXPECT_FALSE(fs::exists(Drive('c') / "absent.txt"));
  EXPECT_TRUE(fs::is_symlink(Drive('c') / "Logs" / "live.log"));
  // A plain file opens as usual with the flag; without it a link is followed.
  HANDLE plain = CreateFileW(u"C:\\Logs\\plain.log", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, flags, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(plain, "own", 3, &n, nullptr));
  CloseHandle(plain);
  EXPECT_EQ(Get(u"C:\\Logs\\plain.log"), "own");
  EXPECT_EQ(Get(u"C:\\Logs\\live.log"), "keep");
}

TEST_F(Files, FindMatchesIgnoringCaseInAFixedOrder) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
  for (auto n : {u"b.LOG", u"a.log", u"C.log", u"notes.txt"}) Put(std::u16string(u"C:\\logs\\") + n, "12345");
  ASSERT_TRUE(CreateDirectoryW(u"C:\\logs\\sub.log", nullptr));
  FILETIME created{0x12345678, 0x01D9ABCD};
  ctl::Files::setCreationTime(u"C:\\logs\\a.log", created);

  auto list = [](const std::u16string& pattern, std::vector<std::string>& names, WIN32_FIND_DATAW& first) {
    WIN32_FIND_DATAW d{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    first = d;
    do names.push_back(ToUtf8(d.cFileName));
    while (FindNextFileW(h, &d));
    DWORD end = GetLastError();
    FindClose(h);
    return end;
  };
  std::vector<std::string> names;
  WIN32_FIND_DATAW first{};
  EXPECT_EQ(list(u"c:\\LOGS\\*.LOG", names, first), ERROR_NO_MORE_FILES);
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.LOG", "C.log", "sub.log"}));
  EXPECT_EQ(first.nFileSizeLow, 5u);
  EXPECT_EQ(first.ftCreationTime.dwLowDateTime, created.dwLowDateTime);
  EXPECT_EQ(first.ftCreationTime.dwHighDateTime, created.dwHighDateTime);
  names.clear();
  list(u"C:\\logs\\*", names, first);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.log", "b.LOG", "C.log", "notes.txt", "sub.log"}));
  EXPECT_EQ(first.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  names.clear();
  list(u"C:\\logs\\?.log", names, first);
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.LOG", "C.log"}));
  names.clear();
  list(u"C:\\logs\\NOTES.TXT", names, first);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt"}));
  names.clear();
  EXPECT_EQ(list(u"C:\\logs\\*.json", names, first), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(list(u"C:\\nothere\\*", names, first), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, ControlSideMarksInUseAndFailsPaths) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\state", nullptr));
  Put(u"C:\\state\\layout.json", "{}");
  ctl::Files::markInUse(u"C:\\STATE\\layout.json");
  EXPECT_EQ(CreateFileW(u"C:\\state\\layout.json", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(u"C:\\state\\layout.json"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(u"C:\\state\\layout.json", u"C:\\state\\old.json", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ctl::Files::markInUse(u"C:\\state\\layout.json", false);
  EXPECT_EQ(Get(u"C:\\state\\layout.json"), "{}");

  ctl::Files::failPath("write", "LAYOUT.json", ERROR_DISK_FULL);
  HANDLE h = CreateFileW(u"C:\\state\\layout.json", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD put = 7;
  EXPECT_FALSE(WriteFile(h, "x", 1, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(put, 0u);
  ctl::Files::failPath("close", "layout.json", ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
  ctl::Inject::clear();
  EXPECT_TRUE(CloseHandle(h));
  ctl::Files::failPath("open", "state\\", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get(u"C:\\state\\layout.json"), "<error 5>");
  ctl::Inject::clear();
  ctl::Inject::arm({"MoveFileExW", ERROR_ACCESS_DENIED, ctl::ArgContains(1, "old.json"), ctl::Occurrence::nth(2)});
  Put(u"C:\\state\\a.json", "a");
  EXPECT_TRUE(MoveFileExW(u"C:\\state\\a.json", u"C:\\state\\old.json", MOVEFILE_REPLACE_EXISTING));
  Put(u"C:\\state\\a.json", "a");
  EXPECT_FALSE(MoveFileExW(u"C:\\state\\a.json", u"C:\\state\\old.json", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(MoveFileExW(u"C:\\state\\a.json", u"C:\\state\\old.json", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ctl::Inject::fired("MoveFileExW"), 1u);
}

TEST_F(Files, ADiskThatFillsAfterSomeBytesRefusesTheWriteThatDoesNotFit) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\other", nullptr));
  const auto id = ctl::Files::diskFullAfter("c:\\DATA\\", 10);
  auto write = [](HANDLE h, const std::string& bytes, DWORD& put) {
    put = 99;
    return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) != FALSE;
  };
  HANDLE a = CreateFileW(u"C:\\data\\a.json", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  HANDLE b = CreateFileW(u"C:\\Data\\b.json", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  EXPECT_TRUE(write(a, "123456", put));  // 4 bytes left, for every file in the folder
  EXPECT_EQ(put, 6u);
  EXPECT_FALSE(write(b, "12345", put));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(put, 0u);
  EXPECT_TRUE(write(b, "1234", put));  // what still fits goes through
  EXPECT_FALSE(write(a, "x", put));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(Get(u"C:\\data\\a.json"), "123456");
  EXPECT_EQ(Get(u"C:\\data\\b.json"), "1234");
  Put(u"C:\\other\\c.json", "another folder has room");
  ctl::Inject::disarm(id);
  Put(u"C:\\data\\a.json", "room again");
  EXPECT_EQ(Get(u"C:\\data\\a.json"), "room again");
}

TEST_F(Files, MappedDriveAndDeviceNames) {
  fs::path elsewhere = root_.path() / "elsewhere";
  ctl::Files::mapDrive('e', elsewhere);
  Put(u"E:\\x.bin", "e");
  EXPECT_TRUE(fs::exists(elsewhere / "x.bin"));
  EXPECT_EQ(CreateFileW(u"\\\\.\\VirelithVirtualDisplay", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileW(u"\\\\.\\pipe\\Vigilor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE nul = CreateFileW(u"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(nul, "gone", 4, &put, nullptr));
  EXPECT_EQ(put, 4u);
  CloseHandle(nul);
}

TEST_F(Files, StaleHandlesFailAndValuesAreNotReused) {
  Put(u"C:\\h.txt", "h");
  HANDLE a = CreateFileW(u"C:\\h.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(CloseHandle(a));
  HANDLE b = CreateFileW(u"C:\\h.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(a, b);
  char c;
  DWORD got;
  EXPECT_FALSE(ReadFile(a, &c, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(b);
}

}  // namespace

namespace {

TEST(PathRemoveFileSpec, CutsTheLastComponent) {
  struct Case {
    std::u16string in, out;
    BOOL changed;
  };
  const Case cases[] = {
      {u"C:\\TEST\\sample.txt", u"C:\\TEST", TRUE}, {u"C:\\TEST", u"C:\\", TRUE}, {u"C:\\", u"C:\\", FALSE},
      {u"sample.txt", u"", TRUE},                   {u"\\dir", u"\\", TRUE},    {u"a\\b\\", u"a\\b", TRUE},
      {u"", u"", FALSE},
  };
  for (const auto& c : cases) {
    std::u16string buf = c.in;
    buf.push_back(0);
    EXPECT_EQ(PathRemoveFileSpecW(buf.data()), c.changed) << ToUtf8(c.in);
    EXPECT_EQ(std::u16string(buf.c_str()), c.out) << ToUtf8(c.in);
  }
}

TEST(DebugOutput, IsCaptured) {
  ctl::Files::debugOutput();
  OutputDebugStringA("narrow\n");
  OutputDebugStringW(u"wide \u00E9");
  EXPECT_EQ(ctl::Files::debugOutput(), (std::vector<std::string>{"narrow\n", "wide \xC3\xA9"}));
  EXPECT_TRUE(ctl::Files::debugOutput().empty());
}

// As a debugger of the machine sees them: another process's strings, kept whole.
TEST(DebugOutput, OtherProcessesStringsAreReadable) {
  testsupport::ScopedSimRoot root;
  OutputDebugStringA("mine\n");
  const pid_t child = ::fork();
  if (child == 0) {
    OutputDebugStringA("first line\nsecond line\n");
    OutputDebugStringW(u"wide \u00E9");
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(ctl::Files::debugOutputOf(static_cast<DWORD>(child)),
            (std::vector<std::string>{"first line\nsecond line\n", "wide \xC3\xA9"}));
  EXPECT_EQ(ctl::Files::debugOutputOf(static_cast<DWORD>(::getpid())), (std::vector<std::string>{"mine\n"}));
  EXPECT_TRUE(ctl::Files::debugOutputOf(99999999).empty());
  ctl::Files::debugOutput();
}

}  // namespace

namespace {

std::uint64_t U64(const FILETIME& ft) { return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

WIN32_FIND_DATAW FindOne(const std::u16string& path) {
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileW(path.c_str(), &d);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << ToUtf8(path);
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  return d;
}

TEST(FileTimes, FollowThePlatformClock) {
  testsupport::ScopedSimRoot root;
  ctl::Clock::manual();
  auto t0 = system_clock::time_point(std::chrono::seconds(1'750'000'000));
  ctl::Clock::setSystemTime(t0);
  HANDLE h = CreateFileW(u"C:\\dump.dmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ctl::Clock::advance(std::chrono::hours(1));
  DWORD put = 0;
  WriteFile(h, "MDMP", 4, &put, nullptr);
  CloseHandle(h);
  auto d = FindOne(u"C:\\dump.dmp");
  EXPECT_EQ(U64(d.ftCreationTime), U64(ToFileTime(t0)));
  EXPECT_EQ(U64(d.ftLastWriteTime), U64(ToFileTime(t0 + std::chrono::hours(1))));
  // A rename keeps the creation time; a new file of the old name gets its own.
  ctl::Clock::advance(std::chrono::hours(1));
  ASSERT_TRUE(MoveFileExW(u"C:\\dump.dmp", u"C:\\old.dmp", 0));
  EXPECT_EQ(U64(FindOne(u"C:\\old.dmp").ftCreationTime), U64(ToFileTime(t0)));
  h = CreateFileW(u"C:\\dump.dmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  CloseHandle(h);
  EXPECT_EQ(U64(FindOne(u"C:\\dump.dmp").ftCreationTime), U64(ToFileTime(t0 + std::chrono::hours(2))));
  ASSERT_TRUE(DeleteFileW(u"C:\\old.dmp"));
  h = CreateFileW(u"C:\\old.dmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  CloseHandle(h);
  EXPECT_EQ(U64(FindOne(u"C:\\old.dmp").ftCreationTime), U64(ToFileTime(t0 + std::chrono::hours(2))));
  ctl::Clock::real();
}

}  // namespace
