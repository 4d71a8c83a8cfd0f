// An OpenVINO-like runtime over OpenCV's dnn module, with the members the system's runner calls.
// A ".xml" model file is an envelope naming its payload format (`<net format="onnx"/>`); the ".bin"
// beside it holds the ONNX bytes. Every device ("CPU", "GPU", "NPU") runs on OpenCV's CPU path;
// the device list is the machine's (w32/ctl/infer.h). Input shapes are static; an output may have
// dynamic dimensions, whose tensor takes the shape a run produced. An infer request has one input
// and one output tensor. Errors are std::runtime_error with the stand-in's own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace w32::ov {

struct Version {
  const char* buildNumber;
  const char* description;
};
const Version& get_openvino_version();

using Shape = std::vector<std::size_t>;

namespace element {
enum class Type { undefined, u8, f32 };
inline constexpr Type u8 = Type::u8;
inline constexpr Type f32 = Type::f32;
}  // namespace element

namespace hint {
enum class PerformanceMode { LATENCY = 1, THROUGHPUT = 2, CUMULATIVE_THROUGHPUT = 3 };
}  // namespace hint

// Compile properties by name ("PERFORMANCE_HINT" -> "LATENCY").
using AnyMap = std::map<std::string, std::string>;

class Tensor {
 public:
  Tensor() = default;
  // Owns zeroed storage.
  Tensor(element::Type type, const Shape& shape);
  // Over the caller's memory, which must outlive the tensor.
  Tensor(element::Type type, const Shape& shape, void* host_ptr);
  element::Type get_element_type() const { return type_; }
  const Shape& get_shape() const { return shape_; }
  std::size_t get_size() const;
  std::size_t get_byte_size() const;
  void* data() const { return data_; }
  // Throws for another element type than T's.
  template <typename T>
  T* data() const;
  explicit operator bool() const { return data_ != nullptr || get_size() == 0; }

 private:
  element::Type type_ = element::Type::undefined;
  Shape shape_;
  std::shared_ptr<std::vector<std::uint8_t>> storage_;
  void* data_ = nullptr;
};
template <>
float* Tensor::data<float>() const;
template <>
std::uint8_t* Tensor::data<std::uint8_t>() const;

struct ModelImpl;

class Output {
 public:
  Output(std::string name, std::vector<std::int64_t> dims) : name_(std::move(name)), dims_(std::move(dims)) {}
  const std::string& get_any_name() const { return name_; }
  // Throws for a dynamic dimension.
  Shape get_shape() const;
  bool is_dynamic() const;

 private:
  std::string name_;
  std::vector<std::int64_t> dims_;
};

class Model {
 public:
  std::vector<Output> inputs() const;
  std::vector<Output> outputs() const;
  std::shared_ptr<ModelImpl> impl;
};

class InferRequest {
 public:
  InferRequest() = default;
  // The single input or output; throws when the model has several, or the request is empty.
  Tensor get_input_tensor() const;
  // A dynamic output's tensor has 0 for each dynamic dimension until a run produced the output.
  Tensor get_output_tensor() const;
  Tensor get_output_tensor(std::size_t index) const;  // throws for an index beyond the outputs
  void infer();
  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;
  explicit InferRequest(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class CompiledModel {
 public:
  CompiledModel() = default;
  std::vector<Output> inputs() const;
  std::vector<Output> outputs() const;
  InferRequest create_infer_request() const;
  explicit operator bool() const { return model_.impl != nullptr; }

  CompiledModel(Model model, std::string device) : model_(std::move(model)), device_(std::move(device)) {}
  const std::string& device() const { return device_; }

 private:
  Model model_;
  std::string device_;
};

class Core {
 public:
  explicit Core(const std::string& xml_config_file = {});
  std::vector<std::string> get_available_devices() const;
  // weights_path empty: the ".bin" beside the ".xml".
  std::shared_ptr<Model> read_model(const std::string& model_path, const std::string& weights_path = {}) const;
  CompiledModel compile_model(const std::shared_ptr<Model>& model, const std::string& device_name,
                              const AnyMap& properties = {}) const;
  // The envelope text and its payload in a u8 tensor.
  CompiledModel compile_model(const std::string& model, const Tensor& weights, const std::string& device_name,
                              const AnyMap& properties = {}) const;
};

}  // namespace w32::ov
