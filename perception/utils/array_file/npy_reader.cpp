#include "utils/array_file/npy_reader.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "logger/logger.h"
#include "utils/file_utils/native_path.h"

namespace Ombrivance::Utils {

namespace {

// Raised by the memory form of the header parser; the archive loader names the entry.
struct CorruptEntry : std::runtime_error {
  CorruptEntry() : std::runtime_error("npz_load: corrupt entry") {}
};

[[noreturn]] void ThrowCorrupt(const std::string& name) {
  throw std::runtime_error(fmt::format("npz_load: corrupt entry {}", name));
}

// The Windows runtime's text for an int conversion out of range.
int StoiDigits(const std::string& digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<int>(v);
}

std::uint64_t LeadingDigits(const std::string& s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
      throw std::out_of_range("stoull argument out of range");
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::uint64_t ElementCount(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) {
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d) throw std::length_error("array too large");
    n *= d;
  }
  return n;
}

std::uint64_t ByteCount(std::uint64_t element_size, const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = ElementCount(shape);
  if (element_size != 0 && n > std::numeric_limits<std::uint64_t>::max() / element_size)
    throw std::length_error("array too large");
  return n * element_size;
}

// Bytes left in a seekable stream; unknown (max) for a stream that cannot seek.
std::uint64_t Remaining(std::FILE* fp) {
  auto pos = std::ftell(fp);
  if (pos < 0) return std::numeric_limits<std::uint64_t>::max();
  if (std::fseek(fp, 0, SEEK_END) != 0) return std::numeric_limits<std::uint64_t>::max();
  auto end = std::ftell(fp);
  std::fseek(fp, pos, SEEK_SET);
  if (end < pos) return 0;
  return static_cast<std::uint64_t>(end - pos);
}

void ParseShape(const std::string& header, std::size_t open, std::size_t close, std::vector<std::uint64_t>& shape) {
  shape.clear();
  std::string dims = header.substr(open + 1, close - open - 1);
  // Never destroyed: the client's exit code may still read an array.
  static const std::regex& kNumber = *new std::regex("[0-9][0-9]*");
  for (std::sregex_iterator it(dims.begin(), dims.end(), kNumber), end; it != end; ++it)
    shape.push_back(static_cast<std::uint64_t>(StoiDigits(it->str())));
}

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct LocalHeader {
  bool is_entry = false;
  std::uint16_t method = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::string name;  // without the ".npy" ending
};

// Reads one local file header with its name; `skip_extra` seeks past the extra field
// instead of reading it.
LocalHeader ReadLocalHeader(std::FILE* fp, bool skip_extra) {
  unsigned char h[30];
  if (std::fread(h, 1, 30, fp) != 30) throw std::runtime_error("npz_load: failed fread");
  LocalHeader out;
  if (h[2] != 0x03 || h[3] != 0x04) return out;
  out.is_entry = true;
  out.method = Le16(h + 8);
  out.compressed = Le32(h + 18);
  out.uncompressed = Le32(h + 22);
  std::uint16_t name_len = Le16(h + 26);
  std::uint16_t extra_len = Le16(h + 28);
  std::string name(name_len, '\0');
  if (name_len != 0 && std::fread(name.data(), 1, name_len, fp) != name_len)
    throw std::runtime_error("npz_load: failed fread");
  if (name.size() < 4) ThrowCorrupt(name);
  out.name = name.substr(0, name.size() - 4);
  if (extra_len != 0) {
    if (skip_extra) {
      if (std::fseek(fp, extra_len, SEEK_CUR) != 0) throw std::runtime_error("npz_load: failed fread");
    } else {
      std::vector<char> extra(extra_len);
      if (std::fread(extra.data(), 1, extra_len, fp) != extra_len) throw std::runtime_error("npz_load: failed fread");
    }
  }
  return out;
}

NumericArray LoadEntry(std::FILE* fp, const LocalHeader& h) {
  if (h.method != 0) return load_the_deflated_array(fp, h.compressed, h.uncompressed, h.name);
  auto start = std::ftell(fp);
  NumericArray arr = load_the_npy_file(fp);
  // A stored entry must hold the array it announces; the walk goes on behind the entry.
  if (start >= 0) {
    auto used = std::ftell(fp) - start;
    if (used > static_cast<decltype(used)>(h.compressed)) ThrowCorrupt(h.name);
    if (std::fseek(fp, start + static_cast<decltype(start)>(h.compressed), SEEK_SET) != 0) ThrowCorrupt(h.name);
  }
  return arr;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr OpenBinary(const std::string& path) { return FilePtr(std::fopen(NativePathOf(path).c_str(), "rb")); }

}  // namespace

NumericArray::NumericArray(std::vector<std::uint64_t> shape_, std::uint64_t element_size_, bool fortran_order_)
    : shape(std::move(shape_)), element_size(element_size_), fortran_order(fortran_order_) {
  element_count = ElementCount(shape);
  std::uint64_t bytes = ByteCount(element_size, shape);
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw std::length_error("array too large");
  data = std::make_shared<std::vector<char>>(static_cast<std::size_t>(bytes), '\0');
}

char map_type(const std::type_info& t) {
  if (t == typeid(float) || t == typeid(double)) return 'f';
  if (t == typeid(std::int8_t) || t == typeid(std::int16_t) || t == typeid(std::int32_t) ||
      t == typeid(std::int64_t) || t == typeid(char))
    return 'i';
  if (t == typeid(std::uint8_t) || t == typeid(std::uint16_t) || t == typeid(std::uint32_t) ||
      t == typeid(std::uint64_t))
    return 'u';
  if (t == typeid(bool)) return 'b';
  if (t == typeid(std::complex<float>) || t == typeid(std::complex<double>)) return 'c';
  return '?';
}

std::vector<char>& operator+=(std::vector<char>& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

std::vector<char>& operator+=(std::vector<char>& bytes, const char* text) {
  bytes.insert(bytes.end(), text, text + std::strlen(text));
  return bytes;
}

void parse_npy_header(std::FILE* fp, std::uint64_t& element_size, std::vector<std::uint64_t>& shape,
                      bool& fortran_order) {
  char preamble[11];
  if (std::fread(preamble, 1, 11, fp) != 11) throw std::runtime_error("parse_npy_header: failed fread");
  char buffer[256];
  auto before = std::ftell(fp);
  if (std::fgets(buffer, 256, fp) == nullptr) throw std::runtime_error("parse_npy_header: failed fread");
  auto after = std::ftell(fp);
  std::string header = buffer;

  auto loc = header.find("fortran_order");
  if (header.size() <= 12 || loc == std::string::npos)
    throw std::runtime_error("parse_npy_header: failed to find header keyword: 'fortran_order'");
  fortran_order = header.substr(loc + 16, 4) == "True";

  auto open = header.find('(');
  auto close = header.find(')');
  if (open == std::string::npos || close == std::string::npos)
    throw std::runtime_error("parse_npy_header: failed to find header keyword: '(' or ')'");
  if (close < open) throw std::out_of_range("invalid string position");
  ParseShape(header, open, close, shape);

  loc = header.find("descr");
  if (header.size() <= 4 || loc == std::string::npos)
    throw std::runtime_error("parse_npy_header: failed to find header keyword: 'descr'");
  std::string size_text = header.substr(loc + 11);
  element_size = LeadingDigits(size_text.substr(0, size_text.find('\'')));

  // A header line that filled the buffer without its line end would leave the data misaligned.
  bool filled = before >= 0 && after >= 0 ? (after - before) >= 255 : header.size() >= 255;
  if (filled && (header.empty() || header.back() != '\n'))
    throw std::runtime_error("parse_npy_header: header longer than 255 characters");
}

void parse_npy_header(const unsigned char* buffer, std::size_t size, std::uint64_t& element_size,
                      std::vector<std::uint64_t>& shape, bool& fortran_order) {
  if (size < 10) throw CorruptEntry();
  std::size_t header_len = Le16(buffer + 8);
  if (header_len > 255 || 10 + header_len > size) throw CorruptEntry();
  std::string header(reinterpret_cast<const char*>(buffer) + 10, header_len);

  auto loc = header.find("fortran_order");
  if (loc == std::string::npos || loc + 16 > header.size()) throw CorruptEntry();
  fortran_order = header.compare(loc + 16, 4, "True") == 0;

  auto open = header.find('(');
  auto close = header.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) throw CorruptEntry();
  ParseShape(header, open, close, shape);

  loc = header.find("descr");
  if (loc == std::string::npos || loc + 11 > header.size()) throw CorruptEntry();
  std::string size_text = header.substr(loc + 11);
  element_size = LeadingDigits(size_text.substr(0, size_text.find('\'')));
}

void parse_zip_footer(std::FILE* fp, std::uint16_t& entry_count, std::uint32_t& directory_size,
                      std::uint32_t& directory_offset) {
  unsigned char footer[22];
  if (std::fseek(fp, -22, SEEK_END) != 0 || std::fread(footer, 1, 22, fp) != 22)
    throw std::runtime_error("parse_zip_footer: failed fread");
  entry_count = Le16(footer + 10);
  directory_size = Le32(footer + 12);
  directory_offset = Le32(footer + 16);
}

NumericArray load_the_npy_file(std::FILE* fp) {
  std::uint64_t element_size = 0;
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  parse_npy_header(fp, element_size, shape, fortran_order);
  // Refuse before allocating: data the stream cannot hold never arrives.
  if (ByteCount(element_size, shape) > Remaining(fp)) throw std::runtime_error("load_the_npy_file: failed fread");
  NumericArray arr(std::move(shape), element_size, fortran_order);
  std::size_t n = arr.data->size();
  if (n != 0 && std::fread(arr.data->data(), 1, n, fp) != n) throw std::runtime_error("load_the_npy_file: failed fread");
  return arr;
}

NumericArray load_the_deflated_array(std::FILE* fp, std::uint32_t compressed_size, std::uint32_t uncompressed_size,
                                     const std::string& name) {
  if (compressed_size > Remaining(fp)) throw std::runtime_error("load_the_npy_file: failed fread");
  std::vector<unsigned char> compressed(compressed_size);
  if (compressed_size != 0 && std::fread(compressed.data(), 1, compressed_size, fp) != compressed_size)
    throw std::runtime_error("load_the_npy_file: failed fread");
  // Deflate cannot expand data by more than about 1032:1; a larger claim is corrupt.
  if (static_cast<std::uint64_t>(uncompressed_size) > static_cast<std::uint64_t>(compressed_size) * 1032 + 64)
    ThrowCorrupt(name);
  std::vector<unsigned char> image(uncompressed_size, 0);

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) ThrowCorrupt(name);
  zs.next_in = compressed.data();
  zs.avail_in = compressed_size;
  zs.next_out = image.data();
  zs.avail_out = uncompressed_size;
  int rc = inflate(&zs, Z_FINISH);
  std::uint64_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != uncompressed_size) ThrowCorrupt(name);

  std::uint64_t element_size = 0;
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  try {
    parse_npy_header(image.data(), image.size(), element_size, shape, fortran_order);
  } catch (const CorruptEntry&) {
    ThrowCorrupt(name);
  }
  std::size_t header_len = Le16(image.data() + 8);
  std::uint64_t bytes = ByteCount(element_size, shape);
  if (10 + header_len > image.size() || bytes > image.size() - 10 - header_len) ThrowCorrupt(name);
  NumericArray arr(std::move(shape), element_size, fortran_order);
  if (bytes != 0) std::memcpy(arr.data->data(), image.data() + image.size() - bytes, bytes);
  return arr;
}

NumericArray npy_load(const std::string& path) {
  FilePtr fp = OpenBinary(path);
  if (!fp) throw std::runtime_error("npy_load: Unable to open file " + path);
  return load_the_npy_file(fp.get());
}

NamedArrays npz_load_stream(std::FILE* fp) {
  NamedArrays arrays;
  for (;;) {
    LocalHeader h = ReadLocalHeader(fp, false);
    if (!h.is_entry) break;
    arrays[h.name] = LoadEntry(fp, h);
  }
  return arrays;
}

NumericArray npz_load_stream(std::FILE* fp, const std::string& name, const std::string& path) {
  for (;;) {
    LocalHeader h = ReadLocalHeader(fp, true);
    if (!h.is_entry) break;
    if (h.name == name) return LoadEntry(fp, h);
    if (std::fseek(fp, h.compressed, SEEK_CUR) != 0) break;
  }
  throw std::runtime_error("npz_load: Variable name " + name + " not found in " + path);
}

NamedArrays npz_load(const std::string& path) {
  FilePtr fp = OpenBinary(path);
  if (!fp) throw std::runtime_error("npz_load: Error! Unable to open file " + path + "!");
  return npz_load_stream(fp.get());
}

NumericArray npz_load(const std::string& path, const std::string& name) {
  FilePtr fp = OpenBinary(path);
  if (!fp) throw std::runtime_error("npz_load: Unable to open file " + path);
  return npz_load_stream(fp.get(), name, path);
}

std::vector<float> LoadNpyFile(const std::string& path) {
  NumericArray arr = npy_load(path);
  if (arr.element_size != 4)
    throw std::runtime_error(fmt::format("LoadNpyFile: unsupported element size {}", arr.element_size));
  std::vector<float> values(arr.element_count);
  if (!values.empty()) std::memcpy(values.data(), arr.data->data(), arr.element_count * sizeof(float));
  std::string shape_text;
  for (auto d : arr.shape) shape_text += fmt::format("{}, ", d);
  OMB_LOG_INFO("Reading .npy file from {}, shape: {}", path, shape_text);
  return values;
}

}  // namespace Ombrivance::Utils
