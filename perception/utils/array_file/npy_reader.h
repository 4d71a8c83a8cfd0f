// Reader for NumPy .npy files and .npz archives (the subset NumPy writes for plain numeric arrays).
#pragma once

#include <complex>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Ombrivance::Utils {

struct NumericArray {
  NumericArray(std::vector<std::uint64_t> shape_, std::uint64_t element_size_, bool fortran_order_);
  NumericArray() = default;

  template <class T>
  T* data_as() {
    return reinterpret_cast<T*>(data->data());
  }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data->data());
  }
  std::uint64_t num_bytes() const { return data ? data->size() : 0; }

  std::shared_ptr<std::vector<char>> data;
  std::vector<std::uint64_t> shape;
  std::uint64_t element_size = 0;
  bool fortran_order = false;
  std::uint64_t element_count = 0;
};

using NamedArrays = std::map<std::string, NumericArray>;

// Type letter a header writer would use for T ('f', 'i', 'u', 'b', 'c', else '?').
char map_type(const std::type_info& t);
template <class T>
char map_type() {
  return map_type(typeid(T));
}
std::vector<char>& operator+=(std::vector<char>& bytes, const std::string& text);
std::vector<char>& operator+=(std::vector<char>& bytes, const char* text);

void parse_npy_header(std::FILE* fp, std::uint64_t& element_size, std::vector<std::uint64_t>& shape,
                      bool& fortran_order);
// Memory form: `buffer` holds a whole .npy image of `size` bytes.
void parse_npy_header(const unsigned char* buffer, std::size_t size, std::uint64_t& element_size,
                      std::vector<std::uint64_t>& shape, bool& fortran_order);
void parse_zip_footer(std::FILE* fp, std::uint16_t& entry_count, std::uint32_t& directory_size,
                      std::uint32_t& directory_offset);

NumericArray load_the_npy_file(std::FILE* fp);
NumericArray load_the_deflated_array(std::FILE* fp, std::uint32_t compressed_size, std::uint32_t uncompressed_size,
                                     const std::string& name = {});

NumericArray npy_load(const std::string& path);
NamedArrays npz_load(const std::string& path);
NumericArray npz_load(const std::string& path, const std::string& name);

// Stream forms used by the file forms above (and by the fuzz target on memory streams).
NamedArrays npz_load_stream(std::FILE* fp);
NumericArray npz_load_stream(std::FILE* fp, const std::string& name, const std::string& path);

// Every element of a float32 .npy file, in stored order.
std::vector<float> LoadNpyFile(const std::string& path);

}  // namespace Ombrivance::Utils
