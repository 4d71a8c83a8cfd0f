#include "utils/file_utils/file_utils.h"
#include "utils/file_utils/file_writer.h"

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "w32/clock.h"

namespace fs = std::filesystem;

namespace Ombrivance::Utils {

namespace {

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

// libzip takes an archive's name as UTF-8 (on Windows too, where a path's c_str() is wide).
std::string ZipName(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

std::int64_t ToMiB(std::uintmax_t bytes) { return static_cast<std::int64_t>(bytes >> 20); }

// A path below `folder` in the form the walk gives it on Windows: the folder text unchanged, then
// the components below it.
std::string JoinUnder(const std::string& folder, const fs::path& below) {
  std::string rest = below.generic_string();
  for (auto& c : rest)
    if (c == '/') c = '\\';
  if (folder.empty()) return rest;
  char last = folder.back();
  return last == '\\' || last == '/' ? folder + rest : folder + "\\" + rest;
}

std::uintmax_t SumRegularFiles(const fs::path& folder) {
  std::uintmax_t sum = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!fs::is_regular_file(entry.status())) continue;
    try {
      sum += entry.file_size();
    } catch (const std::exception& e) {
      OMB_LOG_ERROR("Error accessing file: {}", e.what());
    }
  }
  return sum;
}

// libzip sets the language-encoding flag only for names that need it; the archives of this
// library carry it on every entry, so it is set in both headers after writing.
bool MarkEntriesUtf8(const fs::path& archive) {
  std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(f.tellg());
  if (size < 22) return false;
  auto u16 = [](const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); };
  auto u32 = [](const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  };
  unsigned char eocd[22];
  f.seekg(static_cast<std::streamoff>(size - 22));
  f.read(reinterpret_cast<char*>(eocd), 22);
  if (!f || std::memcmp(eocd, "PK\x05\x06", 4) != 0) return false;
  std::uint32_t count = u16(eocd + 10);
  std::uint64_t pos = u32(eocd + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char ch[46];
    if (pos + 46 > size) return false;
    f.seekg(static_cast<std::streamoff>(pos));
    f.read(reinterpret_cast<char*>(ch), 46);
    if (!f || std::memcmp(ch, "PK\x01\x02", 4) != 0) return false;
    unsigned char flags[2] = {ch[8], static_cast<unsigned char>(ch[9] | 0x08)};
    f.seekp(static_cast<std::streamoff>(pos + 8));
    f.write(reinterpret_cast<char*>(flags), 2);
    std::uint64_t local = u32(ch + 42);
    unsigned char lh[8];
    if (local + 30 > size) return false;
    f.seekg(static_cast<std::streamoff>(local));
    f.read(reinterpret_cast<char*>(lh), 8);
    if (!f || std::memcmp(lh, "PK\x03\x04", 4) != 0) return false;
    unsigned char lflags[2] = {lh[6], static_cast<unsigned char>(lh[7] | 0x08)};
    f.seekp(static_cast<std::streamoff>(local + 6));
    f.write(reinterpret_cast<char*>(lflags), 2);
    pos += 46ull + u16(ch + 28) + u16(ch + 30) + u16(ch + 32);
  }
  f.flush();
  return static_cast<bool>(f);
}

// An archive without entries: only the end record (libzip writes no file for it).
bool WriteEmptyArchive(const std::string& archive) {
  static const char kEmpty[22] = {'P', 'K', 5, 6};
  return static_cast<bool>(WriteFileAtomically(archive, std::string_view(kEmpty, sizeof kEmpty)));
}

bool IsInside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) return true;  // trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Streams one entry into `target`, a library path; every write and the close are checked.
bool ExtractEntry(zip_t* za, zip_int64_t index, const std::string& target) {
  zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (!zf) return false;
  StreamFile out;
  bool ok = out.Open(target);
  std::vector<char> buf(64 * 1024);
  while (ok) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = out.Write(buf.data(), static_cast<std::size_t>(n));
  }
  zip_fclose(zf);
  return out.Close() && ok;
}

}  // namespace

template <class Container>
std::optional<Container> ReadFromFile(const std::string& path, std::ios_base::openmode mode) {
  std::ifstream in(FsPathOf(path), mode);
  if (!in.is_open()) {
    OMB_LOG_CRITICAL("Failed to open file");
    return std::nullopt;
  }
  Container data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  if (data.empty()) {
    OMB_LOG_CRITICAL("File is empty");
    return std::nullopt;
  }
  return data;
}

template std::optional<std::string> ReadFromFile<std::string>(const std::string&, std::ios_base::openmode);
template std::optional<std::vector<std::uint8_t>> ReadFromFile<std::vector<std::uint8_t>>(const std::string&,
                                                                                          std::ios_base::openmode);

std::optional<std::vector<std::uint8_t>> ReadBinaryFromFile(const std::string& path) {
  return ReadFromFile<std::vector<std::uint8_t>>(path, std::ios::in | std::ios::binary);
}

std::optional<std::string> ReadTextFromFile(const std::string& path) {
  auto text = ReadFromFile<std::string>(path, std::ios::in);
  if (!text) return text;
  // Text mode on Windows turns CR LF into LF; done here explicitly.
  std::string out;
  out.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    out += (*text)[i];
  }
  return out;
}

std::vector<std::string> GetAllFilesInDirectory(const std::string& folder) {
  std::vector<std::string> files;
  try {
    fs::path root = FsPathOf(folder);
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (fs::is_regular_file(entry.status())) files.push_back(JoinUnder(folder, entry.path().lexically_relative(root)));
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Error accessing directory: {}", e.what());
  }
  return files;
}

bool ZipFolder(const std::string& folder, const std::string& archive) {
  std::vector<std::string> files = GetAllFilesInDirectory(folder);
  if (files.empty()) {
    OMB_LOG_ERROR("No files found in the directory.");
    return false;
  }
  fs::path archive_path = FsPathOf(archive);
  int err = 0;
  // Discarded on every way out but a successful close (exceptions of the path library included).
  ZipPtr za(zip_open(ZipName(archive_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    OMB_LOG_ERROR("Failed to initialize zip archive.");
    return false;
  }
  const time_t now = w32::system_clock::to_time_t(w32::system_clock::now());
  fs::path root = FsPathOf(folder);
  std::size_t added = 0;
  for (const auto& file : files) {
    std::string name = fs::relative(FsPathOf(file), root).generic_string();
    auto bytes = ReadBinaryFromFile(file);
    if (!bytes) {
      OMB_LOG_ERROR("Failed to read file: {}", file);
      continue;
    }
    void* copy = std::malloc(bytes->size());
    zip_source_t* src = copy ? zip_source_buffer(za.get(), copy, bytes->size(), 1) : nullptr;
    zip_int64_t index = -1;
    if (src) {
      std::memcpy(copy, bytes->data(), bytes->size());
      index = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
    } else {
      std::free(copy);
    }
    // Level 6 deflate; entries under 4 bytes are stored.
    bool ok = index >= 0 &&
              zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index),
                                       bytes->size() < 4 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6) == 0 &&
              zip_file_set_mtime(za.get(), static_cast<zip_uint64_t>(index), now, 0) == 0;
    if (!ok) {
      OMB_LOG_ERROR("Failed to add file to zip: {}", file);
      return false;
    }
    ++added;
    OMB_LOG_INFO("Added file: {}", name);
  }
  if (zip_close(za.get()) != 0) {
    OMB_LOG_ERROR("Failed to finalize zip archive.");
    return false;
  }
  za.release();
  bool closed = added == 0 ? WriteEmptyArchive(archive) : MarkEntriesUtf8(archive_path);
  if (!closed) {
    OMB_LOG_ERROR("Failed to close zip archive.");
    return false;
  }
  OMB_LOG_INFO("Successfully created zip file: {}", archive);
  return true;
}

std::optional<fs::path> ResolveZipEntryPath(const fs::path& root, const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&]() -> bool {
    if (part.find(':') != std::string::npos) return false;  // drive names and streams
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '\0') return std::nullopt;
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      part += c;
    }
  }
  if (!flush() || parts.empty()) return std::nullopt;
  fs::path p = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    p /= parts[i];
    // No link on the way may lead the write elsewhere, the file itself included.
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (!ec && fs::is_symlink(st)) return std::nullopt;
  }
  if (!IsInside(root, p)) return std::nullopt;
  return p;
}

bool UnzipToFolder(const std::string& archive, const std::string& folder) {
  fs::path root = FsPathOf(folder);
  if (!fs::exists(root)) fs::create_directories(root);
  root = fs::canonical(root);
  int err = 0;
  ZipPtr za(zip_open(ZipName(FsPathOf(archive)).c_str(), ZIP_RDONLY, &err));
  if (!za) {
    OMB_LOG_ERROR("mz_zip_reader_init_file() failed! {}", archive);
    return false;
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      OMB_LOG_ERROR("mz_zip_reader_file_stat() failed!");
      return false;
    }
    std::string name = st.name;
    bool folder_entry = !name.empty() && (name.back() == '/' || name.back() == '\\');
    auto target = folder_entry ? std::optional<fs::path>() : ResolveZipEntryPath(root, name);
    if (!folder_entry && !target) {
      OMB_LOG_ERROR("Refusing zip entry outside the target folder: {}", name);
      return false;
    }
    // Folder entries are refused like the extraction of any entry that is not a file.
    zip_int64_t index = folder_entry ? -1 : zip_name_locate(za.get(), name.c_str(), ZIP_FL_NOCASE);
    bool ok = index >= 0;
    if (ok) {
      fs::path parent = target->parent_path();
      if (!fs::exists(parent)) fs::create_directories(parent);
      // The folders just made must still lie inside the target folder.
      // Written through the folder's own path text and the checked entry path below it.
      const bool slash = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
      ok = IsInside(root, fs::canonical(parent)) &&
           ExtractEntry(za.get(), index, folder + (slash ? "" : "/") + fs::relative(*target, root).generic_string());
      if (ok) {
        zip_stat_t est;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &est) == 0 && (est.valid & ZIP_STAT_MTIME)) {
          std::error_code ec;
          auto t = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(est.mtime));
          fs::last_write_time(*target, t, ec);
        }
      }
    }
    if (!ok) {
      OMB_LOG_ERROR("mz_zip_reader_extract_file_to_file() failed! {}", name);
      return false;
    }
  }
  return true;
}

std::int64_t GetAvailableDiskSpaceMB(const std::string& path) {
  std::error_code ec;
  fs::space_info info = fs::space(FsPathOf(path), ec);
  if (ec) {
    OMB_LOG_ERROR("Failed to get available disk space: {}", ec.message());
    return 0;
  }
  return ToMiB(info.available);
}

std::pair<std::int64_t, std::string> GetLargestDirectory(const std::string& folder) {
  std::uintmax_t largest = 0;
  std::string largest_path;
  fs::path root = FsPathOf(folder);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!fs::is_directory(entry.status())) continue;
    std::uintmax_t sum = SumRegularFiles(entry.path());
    if (sum > largest) {
      largest = sum;
      largest_path = JoinUnder(folder, entry.path().filename());
    }
  }
  return {ToMiB(largest), largest_path};
}

std::int64_t GetDirectorySize(const std::string& folder) {
  fs::path p = FsPathOf(folder);
  if (!fs::is_directory(fs::status(p))) {
    OMB_LOG_ERROR("Path {} is not a directory", folder);
    return 0;
  }
  return ToMiB(SumRegularFiles(p));
}

std::int64_t GetFileSize(const std::string& file) {
  fs::path p = FsPathOf(file);
  if (!fs::is_regular_file(fs::status(p))) {
    OMB_LOG_ERROR("Path {} is not a file", file);
    return 0;
  }
  try {
    return ToMiB(fs::file_size(p));
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Error accessing file: {}", e.what());
    return 0;
  }
}

}  // namespace Ombrivance::Utils
