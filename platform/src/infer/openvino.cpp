#include "w32/openvino.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "onnx_graph.h"
#include "w32/files.h"
#include "state.h"

namespace w32::infer {

State& St() {
  static State* s = new State();
  return *s;
}

std::vector<std::string> Devices() {
  std::lock_guard<std::mutex> lock(St().mutex);
  if (St().devicesThrow) throw std::runtime_error(*St().devicesThrow);
  return St().devices;
}

}  // namespace w32::infer

namespace w32::ov {

struct ModelImpl {
  std::shared_ptr<infer::Graph> graph;
};

namespace {

std::size_t ElementSize(element::Type t) { return t == element::Type::f32 ? 4 : t == element::Type::u8 ? 1 : 0; }

std::size_t Count(const Shape& s) {
  std::size_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(w32::NativePath(std::string_view(path)), std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open model file: " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The envelope names its payload format; only ONNX payloads exist here.
void CheckEnvelope(const std::string& text) {
  if (text.find("<net") == std::string::npos || text.find("format=\"onnx\"") == std::string::npos)
    throw std::runtime_error("Unsupported model envelope: expected <net format=\"onnx\"/>");
}

std::vector<Output> Ports(const std::vector<infer::Port>& ports) {
  std::vector<Output> out;
  for (const auto& p : ports) out.emplace_back(p.name, p.dims);
  return out;
}

}  // namespace

const Version& get_openvino_version() {
  static const Version v{"2024.6.0-stand-in", "OpenVINO Runtime (OpenCV dnn stand-in)"};
  return v;
}

Tensor::Tensor(element::Type type, const Shape& shape) : type_(type), shape_(shape) {
  storage_ = std::make_shared<std::vector<std::uint8_t>>(Count(shape) * ElementSize(type));
  data_ = storage_->data();
}

Tensor::Tensor(element::Type type, const Shape& shape, void* host_ptr) : type_(type), shape_(shape), data_(host_ptr) {}

std::size_t Tensor::get_size() const { return type_ == element::Type::undefined ? 0 : Count(shape_); }
std::size_t Tensor::get_byte_size() const { return get_size() * ElementSize(type_); }

template <>
float* Tensor::data<float>() const {
  if (type_ != element::Type::f32) throw std::runtime_error("Tensor data type is not f32");
  return static_cast<float*>(data_);
}
template <>
std::uint8_t* Tensor::data<std::uint8_t>() const {
  if (type_ != element::Type::u8) throw std::runtime_error("Tensor data type is not u8");
  return static_cast<std::uint8_t*>(data_);
}

Shape Output::get_shape() const {
  Shape s;
  for (auto d : dims_) {
    if (d < 0) throw std::runtime_error("get_shape was called on a port with a dynamic shape");
    s.push_back(static_cast<std::size_t>(d));
  }
  return s;
}

bool Output::is_dynamic() const {
  return std::any_of(dims_.begin(), dims_.end(), [](std::int64_t d) { return d < 0; });
}

std::vector<Output> Model::inputs() const { return impl ? Ports(impl->graph->inputs) : std::vector<Output>{}; }
std::vector<Output> Model::outputs() const { return impl ? Ports(impl->graph->outputs) : std::vector<Output>{}; }

struct InferRequest::Impl {
  std::shared_ptr<infer::Graph> graph;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
};

namespace {
const InferRequest::Impl& Need(const std::shared_ptr<InferRequest::Impl>& impl) {
  if (!impl) throw std::runtime_error("InferRequest was not initialized.");
  return *impl;
}
}  // namespace

Tensor InferRequest::get_input_tensor() const {
  const auto& r = Need(impl_);
  if (r.inputs.size() != 1) throw std::runtime_error("get_input_tensor() must be called on a model with exactly one input");
  return r.inputs[0];
}

Tensor InferRequest::get_output_tensor() const {
  const auto& r = Need(impl_);
  if (r.outputs.size() != 1)
    throw std::runtime_error("get_output_tensor() must be called on a model with exactly one output");
  return r.outputs[0];
}

Tensor InferRequest::get_output_tensor(std::size_t index) const {
  const auto& r = Need(impl_);
  if (index >= r.outputs.size()) throw std::runtime_error("get_output_tensor: output port index is out of range");
  return r.outputs[index];
}

void InferRequest::infer() {
  if (!impl_) throw std::runtime_error("InferRequest was not initialized.");
  auto& r = *impl_;
  if (r.inputs.empty()) throw std::runtime_error("the model has no input");
  std::vector<std::int64_t> dims(r.inputs[0].get_shape().begin(), r.inputs[0].get_shape().end());
  std::vector<cv::Mat> outs = infer::Run(*r.graph, r.inputs[0].data<float>(), dims);
  const auto ports = Ports(r.graph->outputs);
  for (std::size_t i = 0; i < r.outputs.size() && i < outs.size(); ++i) {
    // A dynamic output takes the produced shape in a fresh tensor.
    if (i < ports.size() && ports[i].is_dynamic()) {
      Shape produced;
      for (int d = 0; d < outs[i].dims; ++d) produced.push_back(static_cast<std::size_t>(outs[i].size[d]));
      r.outputs[i] = Tensor(element::f32, produced);
    }
    const Tensor& t = r.outputs[i];
    if (outs[i].total() != t.get_size()) throw std::runtime_error("output size differs from the static shape");
    cv::Mat f;
    outs[i].convertTo(f, CV_32F);
    std::memcpy(t.data<float>(), f.ptr<float>(), t.get_byte_size());
  }
}

std::vector<Output> CompiledModel::inputs() const { return model_.inputs(); }
std::vector<Output> CompiledModel::outputs() const { return model_.outputs(); }

InferRequest CompiledModel::create_infer_request() const {
  if (!model_.impl) throw std::runtime_error("CompiledModel was not initialized.");
  auto impl = std::make_shared<InferRequest::Impl>();
  impl->graph = model_.impl->graph;
  for (const auto& p : model_.inputs()) impl->inputs.emplace_back(element::f32, p.get_shape());
  for (const auto& p : model_.impl->graph->outputs) {
    Shape shape;
    for (auto d : p.dims) shape.push_back(d < 0 ? 0 : static_cast<std::size_t>(d));
    impl->outputs.emplace_back(element::f32, shape);
  }
  return InferRequest(std::move(impl));
}

Core::Core(const std::string&) {
  std::lock_guard<std::mutex> lock(infer::St().mutex);
  ++infer::St().cores;
}

std::vector<std::string> Core::get_available_devices() const { return infer::Devices(); }

std::shared_ptr<Model> Core::read_model(const std::string& model_path, const std::string& weights_path) const {
  const std::vector<std::uint8_t> xml = ReadFile(model_path);
  CheckEnvelope(std::string(xml.begin(), xml.end()));
  std::string bin = weights_path;
  if (bin.empty()) {
    const auto dot = model_path.find_last_of('.');
    bin = (dot == std::string::npos ? model_path : model_path.substr(0, dot)) + ".bin";
  }
  const std::vector<std::uint8_t> payload = ReadFile(bin);
  auto model = std::make_shared<Model>();
  model->impl = std::make_shared<ModelImpl>();
  model->impl->graph = infer::LoadGraph(payload.data(), payload.size());
  return model;
}

CompiledModel Core::compile_model(const std::shared_ptr<Model>& model, const std::string& device_name,
                                  const AnyMap&) const {
  if (!model || !model->impl) throw std::runtime_error("compile_model: the model is empty");
  const auto devices = get_available_devices();
  if (std::find(devices.begin(), devices.end(), device_name) == devices.end())
    throw std::runtime_error("Device with \"" + device_name + "\" name is not registered in the OpenVINO Runtime");
  for (const auto& p : model->inputs()) p.get_shape();  // static input shapes only
  return CompiledModel(*model, device_name);
}

CompiledModel Core::compile_model(const std::string& model, const Tensor& weights, const std::string& device_name,
                                  const AnyMap& properties) const {
  CheckEnvelope(model);
  auto m = std::make_shared<Model>();
  m->impl = std::make_shared<ModelImpl>();
  m->impl->graph = infer::LoadGraph(weights.data<std::uint8_t>(), weights.get_byte_size());
  return compile_model(m, device_name, properties);
}

}  // namespace w32::ov
