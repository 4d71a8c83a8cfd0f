#include "dnn_framework/onnx/onnx_model_runner.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/file_utils/native_path.h"
#include "utils/openvino/model_decryption/model_decryption.h"
#include "utils/system_utils/system_utils.h"
#include "w32/module.h"
#include "w32/strings.h"

namespace Ombrivance::Dnn {
namespace {

using namespace w32::ort;

// The API table, fetched once.
const OrtApi& Api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (api == nullptr) throw std::runtime_error("ONNX Runtime API version 17 is not available");
  return *api;
}

// An ONNX Runtime failure as an exception with its message.
void Check(OrtStatus* status) {
  if (status == nullptr) return;
  std::string message = Api().GetErrorMessage(status);
  Api().ReleaseStatus(status);
  throw std::runtime_error(message);
}

// Dimensions below `floor` count as 1; an overflow is reported.
bool Product(const std::vector<std::int64_t>& dims, std::int64_t floor, std::uint64_t& out) {
  out = 1;
  for (auto d : dims) {
    const std::uint64_t v = d < floor ? 1 : static_cast<std::uint64_t>(d);
    if (v != 0 && out > std::numeric_limits<std::uint64_t>::max() / v) return false;
    out *= v;
  }
  return true;
}

std::vector<std::uint8_t> LoadModel(const OnnxModelRunner::Config& config) {
  if (config.is_encrypted) {
    OMB_LOG_INFO("Loading encrypted ONNX model using shared decryption infrastructure");
    const std::string iv = GetModelIV();
    const std::string key = Utils::GetModelKey();
    return Utils::ModelDecryption::DecryptOnnxModel(config.model_path, key, iv);
  }
  std::ifstream in(Utils::NativePathOf(config.model_path), std::ios::binary | std::ios::ate);
  if (!in.is_open()) throw std::runtime_error("Failed to open ONNX model file: " + config.model_path);
  const std::streamsize size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size < 0 ? 0 : size), 0);
  if (size < 0 || !in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw std::runtime_error("Failed to read ONNX model file: " + config.model_path);
  return bytes;
}

// The ONNX Runtime module, loaded only from the library's own folder.
w32::HMODULE FindOnnxRuntimeModule() {
  for (const char16_t* name : {u"onnxruntime_providers_shared.dll", u"onnxruntime.dll"}) {
    if (w32::HMODULE m = w32::GetModuleHandleW(name)) return m;
  }
  const std::string dll = Utils::GetDllPath();
  const std::string folder = dll.substr(0, dll.find_last_of("\\/") + 1);
  for (const char* name : {"onnxruntime_providers_shared.dll", "onnxruntime.dll"}) {
    const std::u16string full = w32::ToUtf16(folder + name);
    w32::LoadLibraryW(full.c_str());
    if (w32::HMODULE m = w32::GetModuleHandleW(full.c_str())) return m;
  }
  return nullptr;
}

}  // namespace

const char* ProviderText(OnnxModelRunner::ExecutionProvider provider) {
  switch (provider) {
    case OnnxModelRunner::ExecutionProvider::CPU: return "CPU";
    case OnnxModelRunner::ExecutionProvider::DirectML: return "DirectML";
    case OnnxModelRunner::ExecutionProvider::CUDA: return "CUDA";
  }
  return "CPU";
}

OnnxModelRunner::~OnnxModelRunner() { ReleaseAll(); }

void OnnxModelRunner::ReleaseAll() {
  output_shapes_.clear();
  input_shapes_.clear();
  if (!input_names_.empty() || !output_names_.empty()) {
    OrtAllocator* allocator = nullptr;
    if (Api().GetAllocatorWithDefaultOptions(&allocator) == nullptr) {
      for (char* n : output_names_) Api().AllocatorFree(allocator, n);
      for (char* n : input_names_) Api().AllocatorFree(allocator, n);
    }
  }
  output_names_.clear();
  input_names_.clear();
  if (memory_info_) Api().ReleaseMemoryInfo(memory_info_);
  if (session_options_) Api().ReleaseSessionOptions(session_options_);
  if (session_) Api().ReleaseSession(session_);
  if (env_) Api().ReleaseEnv(env_);
  memory_info_ = nullptr;
  session_options_ = nullptr;
  session_ = nullptr;
  env_ = nullptr;
}

bool OnnxModelRunner::ChooseProvider(const Config& config) {
  if (config.execution_provider == ExecutionProvider::DirectML) {
    const w32::HMODULE module = FindOnnxRuntimeModule();
    if (module == nullptr) {
      OMB_LOG_CRITICAL("onnxruntime DLLs not loaded. Ensure DirectML build DLLs are next to the binary.");
      return false;
    }
    auto append = reinterpret_cast<OrtSessionOptionsAppendExecutionProvider_DML_Fn>(
        w32::GetProcAddress(module, "OrtSessionOptionsAppendExecutionProvider_DML"));
    if (append == nullptr) {
      OMB_LOG_CRITICAL("DirectML EP export not found in onnxruntime DLLs. Ensure DirectML build is installed.");
      return false;
    }
    if (OrtStatus* status = append(session_options_, 0)) {
      Api().ReleaseStatus(status);
      OMB_LOG_CRITICAL("OrtSessionOptionsAppendExecutionProvider_DML returned error");
      return false;
    }
    return true;
  }
  if (config.execution_provider == ExecutionProvider::CPU || config.fallback_provider == ExecutionProvider::CPU) {
    OMB_LOG_WARN("WARNING: Not using DirectML execution provider! Actual provider: {}", ProviderText(ExecutionProvider::CPU));
    OMB_LOG_WARN("Performance may be suboptimal on AMD systems without DirectML acceleration");
    return true;
  }
  OMB_LOG_ERROR("No suitable execution provider available");
  return false;
}

bool OnnxModelRunner::Initialize(const YAML::Node& node) {
  try {
    const Config config = node.as<Config>();
    if (env_) Api().ReleaseEnv(env_);
    env_ = nullptr;
    Check(Api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "OnnxModelRunner", &env_));
    if (session_options_) Api().ReleaseSessionOptions(session_options_);
    session_options_ = nullptr;
    Check(Api().CreateSessionOptions(&session_options_));
    Check(Api().SetIntraOpNumThreads(session_options_, static_cast<int>(std::thread::hardware_concurrency())));
    Check(Api().SetSessionGraphOptimizationLevel(session_options_, ORT_ENABLE_ALL));
    if (!ChooseProvider(config)) return false;
    {
      std::vector<std::uint8_t> bytes = LoadModel(config);
      if (session_) Api().ReleaseSession(session_);
      session_ = nullptr;
      Check(Api().CreateSessionFromArray(env_, bytes.data(), bytes.size(), session_options_, &session_));
    }
    if (memory_info_) Api().ReleaseMemoryInfo(memory_info_);
    memory_info_ = nullptr;
    Check(Api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeCPU, &memory_info_));
    OrtAllocator* allocator = nullptr;
    Check(Api().GetAllocatorWithDefaultOptions(&allocator));
    // A repeated Initialize describes the new session only.
    for (char* n : input_names_) Api().AllocatorFree(allocator, n);
    for (char* n : output_names_) Api().AllocatorFree(allocator, n);
    input_names_.clear();
    output_names_.clear();
    input_shapes_.clear();
    output_shapes_.clear();
    auto readPorts = [&](bool inputs) {
      std::size_t count = 0;
      Check(inputs ? Api().SessionGetInputCount(session_, &count) : Api().SessionGetOutputCount(session_, &count));
      for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        Check(inputs ? Api().SessionGetInputName(session_, i, allocator, &name)
                     : Api().SessionGetOutputName(session_, i, allocator, &name));
        (inputs ? input_names_ : output_names_).push_back(name);
        OrtTypeInfo* type = nullptr;
        Check(inputs ? Api().SessionGetInputTypeInfo(session_, i, &type) : Api().SessionGetOutputTypeInfo(session_, i, &type));
        const OrtTensorTypeAndShapeInfo* tensor = nullptr;
        std::size_t n = 0;
        OrtStatus* s = Api().CastTypeInfoToTensorInfo(type, &tensor);
        if (s == nullptr) s = Api().GetDimensionsCount(tensor, &n);
        std::vector<std::int64_t> dims(n);
        if (s == nullptr) s = Api().GetDimensions(tensor, dims.data(), n);
        Api().ReleaseTypeInfo(type);
        Check(s);
        (inputs ? input_shapes_ : output_shapes_).push_back(std::move(dims));
      }
    };
    readPorts(true);
    readPorts(false);
    std::uint64_t count = 0;
    if (!input_shapes_.empty()) {
      if (!Product(input_shapes_[0], 2, count)) throw std::overflow_error("Input tensor size overflow");
      input_buffer_.assign(count, 0.0f);
    }
    if (!output_shapes_.empty()) {
      if (!Product(output_shapes_[0], 2, count)) throw std::overflow_error("Output tensor size overflow");
      output_buffer_.assign(count, 0.0f);
    }
    return true;
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Failed to initialize ONNX model runner: {}", e.what());
  }
  return false;
}

std::vector<float> OnnxModelRunner::Infer(const std::vector<float>& input) {
  if (input.size() != input_buffer_.size()) throw std::invalid_argument("Input data size mismatch");
  std::copy(input.begin(), input.end(), input_buffer_.begin());
  RunInference();
  return output_buffer_;
}

void OnnxModelRunner::RunInference() {
  OrtValue* input = nullptr;
  std::vector<OrtValue*> outputs(output_names_.size(), nullptr);
  auto release = [&]() {
    for (OrtValue* v : outputs)
      if (v) Api().ReleaseValue(v);
    if (input) Api().ReleaseValue(input);
  };
  try {
    if (input_shapes_.empty() || session_ == nullptr) throw std::runtime_error("ONNX model runner is not initialized");
    std::vector<std::int64_t> shape = input_shapes_[0];
    for (auto& d : shape) d = d < 1 ? 1 : d;
    Check(Api().CreateTensorWithDataAsOrtValue(memory_info_, input_buffer_.data(), input_buffer_.size() * sizeof(float),
                                               shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
    const OrtValue* inputs[] = {input};
    Check(Api().Run(session_, nullptr, input_names_.data(), inputs, 1, output_names_.data(), output_names_.size(),
                    outputs.data()));
    if (!outputs.empty() && outputs[0] != nullptr) {
      void* data = nullptr;
      Check(Api().GetTensorMutableData(outputs[0], &data));
      OrtTensorTypeAndShapeInfo* info = nullptr;
      Check(Api().GetTensorTypeAndShape(outputs[0], &info));
      std::size_t count = 0;
      std::size_t rank = 0;
      OrtStatus* s = Api().GetTensorShapeElementCount(info, &count);
      if (s == nullptr) s = Api().GetDimensionsCount(info, &rank);
      std::vector<std::int64_t> dims(rank);
      if (s == nullptr) s = Api().GetDimensions(info, dims.data(), rank);
      Api().ReleaseTensorTypeAndShapeInfo(info);
      Check(s);
      if (count != output_buffer_.size()) output_buffer_.assign(count, 0.0f);
      // The shape this run produced: a dynamic dimension is known from here on.
      if (!output_shapes_.empty()) output_shapes_[0] = dims;
      std::memcpy(output_buffer_.data(), data, count * sizeof(float));
    }
    release();
  } catch (const std::exception& e) {
    release();
    OMB_LOG_ERROR("ONNX inference failed: {}", e.what());
    throw;
  }
}

std::vector<std::int64_t> OnnxModelRunner::GetInputShape(std::size_t index) const {
  if (index >= input_shapes_.size()) throw std::out_of_range("Input index out of range");
  std::vector<std::int64_t> shape = input_shapes_[index];
  for (auto& d : shape) d = d < 2 ? 1 : d;
  return shape;
}

std::vector<std::int64_t> OnnxModelRunner::GetOutputShape(std::size_t index) const {
  if (index >= output_shapes_.size()) throw std::out_of_range("Output index out of range");
  std::vector<std::int64_t> shape = output_shapes_[index];
  for (auto& d : shape) d = d < 2 ? 1 : d;
  return shape;
}

bool OnnxModelRunner::OverrideInputShape(const std::vector<std::int64_t>& new_shape) {
  if (new_shape.empty()) {
    OMB_LOG_ERROR("OverrideInputShape: new_shape is empty");
    return false;
  }
  if (input_shapes_.empty()) input_shapes_.push_back(new_shape);
  else input_shapes_[0] = new_shape;
  std::uint64_t count = 0;
  if (!Product(new_shape, 2, count)) {
    OMB_LOG_ERROR("OverrideInputShape: overflow while computing input size");
    return false;
  }
  input_buffer_.assign(count, 0.0f);
  return true;
}

}  // namespace Ombrivance::Dnn

namespace YAML {

using Ombrivance::Dnn::OnnxModelRunner;

bool convert<OnnxModelRunner::ExecutionProvider>::decode(const Node& node, OnnxModelRunner::ExecutionProvider& out) {
  if (!node.IsScalar()) return false;
  const std::string& text = node.Scalar();
  if (text == "CPU") out = OnnxModelRunner::ExecutionProvider::CPU;
  else if (text == "DirectML") out = OnnxModelRunner::ExecutionProvider::DirectML;
  else if (text == "CUDA") out = OnnxModelRunner::ExecutionProvider::CUDA;
  else return false;
  return true;
}

bool convert<OnnxModelRunner::Config>::decode(const Node& node, OnnxModelRunner::Config& out) {
  if (!node.IsDefined() || !node.IsMap()) return false;
  OnnxModelRunner::Config c;
  if (node["model_path"]) c.model_path = node["model_path"].as<std::string>();
  if (node["execution_provider"]) c.execution_provider = node["execution_provider"].as<OnnxModelRunner::ExecutionProvider>();
  if (node["fallback_provider"]) c.fallback_provider = node["fallback_provider"].as<OnnxModelRunner::ExecutionProvider>();
  if (node["is_encrypted"]) c.is_encrypted = node["is_encrypted"].as<bool>();
  out = c;
  return true;
}

}  // namespace YAML
