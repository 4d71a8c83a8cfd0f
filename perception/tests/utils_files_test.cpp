#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "quorvane/perception_utils.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "utils/file_utils/file_utils.h"

using namespace Ombrivance::Utils;
namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  fs::path Put(const fs::path& rel, const std::string& bytes) { return root_.write(rel, bytes); }
  fs::path Dir(const fs::path& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  // The Windows form of a native path: the host's file system is drive Z.
  static std::string W(const fs::path& native) {
    std::string s = "Z:" + native.string();
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An archive with entries of arbitrary names, written by libzip directly.
  fs::path MakeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                   time_t mtime = 0, const std::vector<std::string>& dirs = {}) {
    fs::path p = root_ / name;
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto& d : dirs) zip_dir_add(za, d.c_str(), ZIP_FL_ENC_UTF_8);
    for (const auto& [n, data] : entries) {
      zip_source_t* src = zip_source_buffer(za, strdup(data.c_str()), data.size(), 1);
      zip_int64_t i = zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(i, 0) << n;
      if (mtime) zip_file_set_mtime(za, static_cast<zip_uint64_t>(i), mtime, 0);
    }
    EXPECT_EQ(zip_close(za), 0);
    return p;
  }

  testsupport::ScopedSimRoot sim_root_;
  testsupport::TempDir root_{"util_files"};
  testsupport::PerceptionLogCapture log_;
};

struct ZipEntryInfo {
  std::string name;
  std::uint16_t flags;
  std::uint16_t method;
};

// Central directory entries as written.
std::vector<ZipEntryInfo> CentralEntries(const fs::path& p) {
  std::string b = [&] {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto u16 = [&](std::size_t o) { return std::uint16_t(std::uint8_t(b[o]) | (std::uint8_t(b[o + 1]) << 8)); };
  auto u32 = [&](std::size_t o) { return std::uint32_t(u16(o)) | (std::uint32_t(u16(o + 2)) << 16); };
  std::vector<ZipEntryInfo> out;
  if (b.size() < 22) return out;
  std::size_t e = b.size() - 22;
  std::size_t pos = u32(e + 16);
  for (unsigned i = 0; i < u16(e + 10); ++i) {
    ZipEntryInfo info{b.substr(pos + 46, u16(pos + 28)), u16(pos + 8), u16(pos + 10)};
    // The local header carries the same flag.
    std::size_t local = u32(pos + 42);
    EXPECT_EQ(u16(local + 6) & 0x0800, info.flags & 0x0800) << info.name;
    out.push_back(info);
    pos += 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
  }
  return out;
}

}  // namespace

TEST_F(FilesTest, ReadWholeFiles) {
  fs::path p = Put("crlf.txt", "a\r\nb\r\n");
  EXPECT_EQ(ReadTextFromFile(W(p)).value(), "a\nb\n");
  auto bin = ReadBinaryFromFile(W(p)).value();
  EXPECT_EQ(std::string(bin.begin(), bin.end()), "a\r\nb\r\n");
  EXPECT_FALSE(ReadBinaryFromFile(W(Put("empty", ""))));
  EXPECT_TRUE(log_.containsSubstring("[critical] File is empty"));
  EXPECT_FALSE(ReadTextFromFile(W(root_ / "none")));
  EXPECT_TRUE(log_.containsSubstring("[critical] Failed to open file"));
}

TEST_F(FilesTest, SizesAreWholeMiBAfterSumming) {
  fs::path small = Put("s.bin", std::string(1048575, 'x'));
  fs::path exact = Put("e.bin", std::string(1048576, 'x'));
  EXPECT_EQ(GetFileSize(W(small)), 0);
  EXPECT_EQ(get_file_size_mb(W(exact).c_str()), 1);
  fs::path many = Dir("many");
  for (int i = 0; i < 1000; ++i) Put(fs::path("many") / ("f" + std::to_string(i)), std::string(2000, 'y'));
  EXPECT_EQ(get_directory_size_mb(W(many).c_str()), 1);

  EXPECT_EQ(get_file_size_mb(W(many).c_str()), 0);
  EXPECT_TRUE(log_.containsSubstring("[error] Path " + W(many) + " is not a file"));
  EXPECT_EQ(get_directory_size_mb(W(exact).c_str()), 0);
  EXPECT_TRUE(log_.containsSubstring("[error] Path " + W(exact) + " is not a directory"));
  EXPECT_EQ(get_file_size_mb(nullptr), 0);
  EXPECT_GT(get_available_space_mb(W(root_.path()).c_str()), 0);
  EXPECT_EQ(get_available_space_mb(W(root_ / "missing").c_str()), 0);
  EXPECT_TRUE(log_.containsSubstring("[error] Failed to get available disk space: "));
}

TEST_F(FilesTest, LargestSubfolder) {
  Put("top/loose.bin", std::string(3 << 20, 'z'));  // files in the folder itself do not count
  Put("top/a/x.bin", std::string(1 << 20, 'a'));
  Put("top/b/deep/y.bin", std::string(2 << 20, 'b'));
  Put("top/b/z.bin", std::string(1 << 19, 'b'));
  Dir("top/empty");
  auto [mib, path] = GetLargestDirectory(W(root_ / "top"));
  EXPECT_EQ(mib, 2);
  EXPECT_EQ(path, W(root_ / "top" / "b"));
  EXPECT_EQ(get_largest_directory_size_mb(W(root_ / "top").c_str()), 2);

  Dir("only_empty/e1");
  Dir("only_empty/e2");
  EXPECT_EQ(get_largest_directory_size_mb(W(root_ / "only_empty").c_str()), 0);
  EXPECT_EQ(get_largest_directory_size_mb(W(root_ / "missing").c_str()), 0);
  EXPECT_THROW(GetLargestDirectory(W(root_ / "missing")), fs::filesystem_error);
}

TEST_F(FilesTest, ZipSkipsEmptyFilesAndRoundTrips) {
  std::string payload = "hello zip, hello zip, hello zip";
  Put("src/a/b.txt", payload);
  Put("src/e.txt", "");
  fs::path archive = root_ / "out.zip";
  ASSERT_TRUE(ZipFolder(W(root_ / "src"), W(archive)));
  EXPECT_TRUE(log_.containsSubstring("[error] Failed to read file: " + W(root_ / "src" / "e.txt")));
  EXPECT_TRUE(log_.containsSubstring("[info] Added file: a/b.txt"));
  EXPECT_TRUE(log_.containsSubstring("[info] Successfully created zip file: " + W(archive)));
  auto entries = CentralEntries(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a/b.txt");
  EXPECT_TRUE(entries[0].flags & 0x0800);
  EXPECT_EQ(entries[0].method, 8);

  ASSERT_TRUE(UnzipToFolder(W(archive), W(root_ / "dst" / "new")));
  EXPECT_EQ(Slurp(root_ / "dst" / "new" / "a" / "b.txt"), payload);
  EXPECT_FALSE(fs::exists(root_ / "dst" / "new" / "e.txt"));
}

TEST_F(FilesTest, ZipStoresTinyEntries) {
  Put("tiny/t.txt", "abc");
  Put("tiny/u.txt", "abcd");
  fs::path archive = root_ / "tiny.zip";
  ASSERT_TRUE(ZipFolder(W(root_ / "tiny"), W(archive)));
  for (const auto& e : CentralEntries(archive)) EXPECT_EQ(e.method, e.name == "t.txt" ? 0 : 8) << e.name;
}

TEST_F(FilesTest, ZipEmptyCases) {
  Dir("nothing");
  fs::path archive = root_ / "none.zip";
  EXPECT_FALSE(ZipFolder(W(root_ / "nothing"), W(archive)));
  EXPECT_TRUE(log_.containsSubstring("[error] No files found in the directory."));
  EXPECT_FALSE(fs::exists(archive));

  EXPECT_FALSE(ZipFolder(W(root_ / "missing"), W(archive)));
  auto text = log_.dump();
  auto first = text.find("[error] Error accessing directory: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("No files found in the directory.", first), std::string::npos);

  Put("empties/x", "");
  Put("empties/y", "");
  EXPECT_TRUE(ZipFolder(W(root_ / "empties"), W(archive)));
  EXPECT_TRUE(CentralEntries(archive).empty());
  EXPECT_TRUE(UnzipToFolder(W(archive), W(root_ / "from_empty")));
}

TEST_F(FilesTest, UnzipRefusesEntriesOutsideTheFolder) {
  fs::path outside = Dir("outside");
  fs::path target = Dir("target");
  fs::create_directory_symlink(outside, target / "link");
  struct Case {
    const char* entry;
  };
  for (const char* name : {"a/../../x", "C:\\x", "..\\y", "../z", "/abs", "link/evil.txt", "ok/..\\..\\w", "c:x"}) {
    SCOPED_TRACE(name);
    fs::path archive = MakeZip("bad.zip", {{name, "data"}});
    EXPECT_FALSE(UnzipToFolder(W(archive), W(target)));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "y"));
    EXPECT_FALSE(fs::exists(root_ / "z"));
    EXPECT_FALSE(fs::exists("/abs"));
  }
  // Harmless dots stay inside and work.
  fs::path ok = MakeZip("ok.zip", {{"d/./e/../f.txt", "fine"}});
  EXPECT_TRUE(UnzipToFolder(W(ok), W(target)));
  EXPECT_EQ(Slurp(target / "d" / "f.txt"), "fine");
}

TEST_F(FilesTest, UnzipLibraryBehaviour) {
  fs::path missing = root_ / "missing.zip";
  EXPECT_FALSE(UnzipToFolder(W(missing), W(root_ / "t1")));
  EXPECT_TRUE(log_.containsSubstring("[error] mz_zip_reader_init_file() failed! " + W(missing)));

  fs::path with_dir = MakeZip("dir.zip", {{"d/f.txt", "x"}}, 0, {"d"});
  EXPECT_FALSE(UnzipToFolder(W(with_dir), W(root_ / "t2")));
  EXPECT_TRUE(log_.containsSubstring("[error] mz_zip_reader_extract_file_to_file() failed! d/"));

  // Look-up ignores case: both names extract the first entry, into the one file the two names
  // are on Windows.
  fs::path cased = MakeZip("case.zip", {{"x.txt", "first"}, {"X.TXT", "second"}});
  ASSERT_TRUE(UnzipToFolder(W(cased), W(root_ / "t3")));
  EXPECT_EQ(Slurp(root_ / "t3" / "x.txt"), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "t3"), fs::directory_iterator()), 1);

  // The entry's time is given to the extracted file (DOS time: 2-second steps).
  time_t when = 1577880000;  // 2020-01-01 12:00:00 UTC
  fs::path timed = MakeZip("time.zip", {{"t.txt", "timed"}}, when);
  ASSERT_TRUE(UnzipToFolder(W(timed), W(root_ / "t4")));
  auto ft = fs::last_write_time(root_ / "t4" / "t.txt");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(ft).time_since_epoch())
                  .count();
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(when), 2.0);
}
