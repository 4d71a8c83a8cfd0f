#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "math/utils/math_utils.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "utils/array_file/npy_reader.h"

using namespace Ombrivance::Utils;
namespace fs = std::filesystem;

namespace {

// An .npy image as NumPy writes it: magic, version, header length, header padded to 64 bytes.
std::string Npy(const std::string& descr, const std::string& shape, const std::string& data,
                bool fortran = false, int major = 1) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                     ", 'shape': " + shape + ", }";
  std::size_t pre = major == 1 ? 10 : 12;
  std::size_t total = pre + dict.size() + 1;
  std::size_t pad = (64 - total % 64) % 64;
  dict += std::string(pad, ' ') + "\n";
  std::string out = "\x93NUMPY";
  out += char(major);
  out += char(0);
  std::size_t len = dict.size();
  out += char(len & 0xff);
  out += char((len >> 8) & 0xff);
  if (major != 1) out += std::string(2, '\0');
  return out + dict + data;
}

std::string Floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.begin(), s.size());
  return s;
}

std::string Le16(unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string Le32(std::uint32_t v) { return Le16(v & 0xffff) + Le16(v >> 16); }

std::string RawDeflate(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Hdr(const std::string& dict) {
  return std::string("\x93NUMPY\x01\x00", 8) + Le16(unsigned(dict.size())) + dict;
}

struct Entry {
  std::string name;
  std::string npy;
  bool deflate;
};

// Local headers, then a minimal central directory start so the walk ends.
std::string Npz(const std::vector<Entry>& entries, bool truncate_last_deflate = false) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string body = e.deflate ? RawDeflate(e.npy) : e.npy;
    if (truncate_last_deflate && i + 1 == entries.size()) body.resize(body.size() / 2);
    out += std::string("PK\x03\x04", 4) + Le16(20) + Le16(0) + Le16(e.deflate ? 8 : 0) + Le32(0) + Le32(0) +
           Le32(static_cast<std::uint32_t>(body.size())) + Le32(static_cast<std::uint32_t>(e.npy.size())) +
           Le16(static_cast<unsigned>(e.name.size())) + Le16(4) + e.name + std::string("\x01\x02\x00\x00", 4) + body;
  }
  out += std::string("PK\x01\x02", 4) + std::string(26, '\0');
  return out;
}

class NpyTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes).string(); }
  template <class F>
  std::string ErrorOf(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  }
  testsupport::ScopedSimRoot sim_root_;
  testsupport::TempDir dir_{"util_npy"};
};

}  // namespace

TEST_F(NpyTest, Float32MatrixLoads) {
  std::string p = Write("a.npy", Npy("<f4", "(3, 4)", Floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})));
  NumericArray a = npy_load(p);
  EXPECT_EQ(a.element_size, 4u);
  EXPECT_EQ(a.shape, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(a.element_count, 12u);
  EXPECT_EQ(a.num_bytes(), 48u);
  EXPECT_FALSE(a.fortran_order);

  testing::internal::CaptureStdout();
  std::vector<float> v = LoadNpyFile(p);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(v.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(v[i], float(i));
  EXPECT_NE(out.find("Reading .npy file from " + p + ", shape: 3, 4, "), std::string::npos) << out;

  Eigen::MatrixXf m(3, 4);
  LoadNpyIntoMatrix(p, m);
  EXPECT_EQ(m(1, 0), 4.0f);
  Eigen::MatrixXf big(4, 4);
  EXPECT_THROW(LoadNpyIntoMatrix(p, big), std::runtime_error);
}

TEST_F(NpyTest, ScalarAndFortranFlag) {
  NumericArray s = npy_load(Write("s.npy", Npy("<f4", "()", Floats({3.5f}))));
  EXPECT_TRUE(s.shape.empty());
  EXPECT_EQ(s.element_count, 1u);
  EXPECT_EQ(s.data_as<float>()[0], 3.5f);
  std::string p = Write("f.npy", Npy("<f4", "(2, 2)", Floats({1, 2, 3, 4}), true));
  EXPECT_TRUE(npy_load(p).fortran_order);
  EXPECT_EQ(LoadNpyFile(p), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(NpyTest, ErrorTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string what;
  };
  std::string good = Npy("<f4", "(3, 4)", Floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  std::vector<Case> cases = {
      {"short", good.substr(0, 11), "parse_npy_header: failed fread"},
      {"tiny", good.substr(0, 5), "parse_npy_header: failed fread"},
      {"v2", Npy("<f4", "(3, 4)", Floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), false, 2),
       "parse_npy_header: failed to find header keyword: 'fortran_order'"},
      {"short data", good.substr(0, good.size() - 1), "load_the_npy_file: failed fread"},
      {"no parens", Hdr("{'descr': '<f4', 'fortran_order': False, 'shape': 3, }   \n"),
       "parse_npy_header: failed to find header keyword: '(' or ')'"},
      {"no descr", Hdr("{'desc': '<f4', 'fortran_order': False, 'shape': (1,), }\n"),
       "parse_npy_header: failed to find header keyword: 'descr'"},
      {"huge dim", Npy("<f4", "(99999999999,)", ""), "stoi argument out of range"},
      {"int64", Npy("<i8", "(2,)", std::string(16, '\0')), "LoadNpyFile: unsupported element size 8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Write(std::string(c.name) + ".npy", c.bytes);
    EXPECT_EQ(ErrorOf([&] { LoadNpyFile(p); }), c.what);
  }
  EXPECT_EQ(ErrorOf([&] { npy_load((dir_ / "missing.npy").string()); }),
            "npy_load: Unable to open file " + (dir_ / "missing.npy").string());
  // A header that cannot fit the line buffer is refused instead of misreading the data.
  std::string longdict = "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }" + std::string(300, ' ') + "\n";
  std::string longhdr = Hdr(longdict) + Floats({1});
  EXPECT_EQ(ErrorOf([&] { npy_load(Write("long.npy", longhdr)); }), "parse_npy_header: header longer than 255 characters");
}

TEST_F(NpyTest, ArchiveStoredAndDeflated) {
  std::string a = Npy("<f4", "(2,)", Floats({1, 2}));
  std::string b = Npy("<f4", "(2, 3)", Floats({1, 2, 3, 4, 5, 6}));
  std::string p = Write("x.npz", Npz({{"a.npy", a, false}, {"b.npy", b, true}}));
  NamedArrays all = npz_load(p);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["a"].data_as<float>()[1], 2.0f);
  EXPECT_EQ(all["b"].shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(all["b"].data_as<float>()[5], 6.0f);

  EXPECT_EQ(npz_load(p, "b").data_as<float>()[4], 5.0f);
  EXPECT_EQ(npz_load(p, "a").element_count, 2u);
  EXPECT_EQ(ErrorOf([&] { npz_load(p, "c"); }), "npz_load: Variable name c not found in " + p);

  std::string missing = (dir_ / "none.npz").string();
  EXPECT_EQ(ErrorOf([&] { npz_load(missing); }), "npz_load: Error! Unable to open file " + missing + "!");
  EXPECT_EQ(ErrorOf([&] { npz_load(missing, "a"); }), "npz_load: Unable to open file " + missing);
}

TEST_F(NpyTest, CorruptArchiveEntriesAreRefused) {
  std::string b = Npy("<f4", "(64,)", std::string(256, '\x11'));
  EXPECT_EQ(ErrorOf([&] { npz_load(Write("t.npz", Npz({{"b.npy", b, true}}, true))); }), "npz_load: corrupt entry b");
  EXPECT_EQ(ErrorOf([&] { npz_load(Write("n.npz", Npz({{"b", b, true}}))); }), "npz_load: corrupt entry b");
  // Deflated image whose header announces more data than it holds.
  std::string lying = Npy("<f4", "(1000,)", Floats({1, 2}));
  EXPECT_EQ(ErrorOf([&] { npz_load(Write("l.npz", Npz({{"l.npy", lying, true}}))); }), "npz_load: corrupt entry l");
  // Stored entry larger than its record.
  std::string stored = Npz({{"s.npy", Npy("<f4", "(4,)", Floats({1, 2, 3, 4})), false}});
  stored[18] = 20;  // compressed size smaller than the image
  EXPECT_EQ(ErrorOf([&] { npz_load(Write("s.npz", stored)); }), "npz_load: corrupt entry s");
  EXPECT_EQ(ErrorOf([&] { npz_load(Write("h.npz", std::string("PK\x03\x04", 4))); }), "npz_load: failed fread");
}

TEST_F(NpyTest, ZipFooter) {
  std::string eocd = std::string("PK\x05\x06", 4) + Le16(0) + Le16(0) + Le16(3) + Le16(3) + Le32(150) + Le32(1000) + Le16(0);
  std::string p = Write("f.zip", std::string(1000, 'x') + eocd);
  std::FILE* fp = std::fopen(p.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  std::uint16_t n = 0;
  std::uint32_t size = 0, offset = 0;
  parse_zip_footer(fp, n, size, offset);
  std::fclose(fp);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(size, 150u);
  EXPECT_EQ(offset, 1000u);
}

TEST(NpyTypes, TypeLetters) {
  EXPECT_EQ(map_type<float>(), 'f');
  EXPECT_EQ(map_type<double>(), 'f');
  EXPECT_EQ(map_type<std::int32_t>(), 'i');
  EXPECT_EQ(map_type<std::uint16_t>(), 'u');
  EXPECT_EQ(map_type<bool>(), 'b');
  EXPECT_EQ(map_type<std::complex<float>>(), 'c');
  EXPECT_EQ(map_type<std::string>(), '?');
  std::vector<char> bytes;
  bytes += std::string("ab");
  bytes += "cd";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
}
