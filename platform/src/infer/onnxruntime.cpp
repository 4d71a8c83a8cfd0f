#include "w32/onnxruntime.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "onnx_graph.h"
#include "state.h"

namespace w32::ort {

struct OrtStatus {
  std::string message;
};
struct OrtEnv {
  std::string logid;
};
struct OrtSessionOptions {
  int threads = 0;
  int level = ORT_ENABLE_BASIC;
  std::vector<std::string> providers;
};
struct OrtSession {
  std::shared_ptr<infer::Graph> graph;
};
struct OrtMemoryInfo {};
struct OrtTensorTypeAndShapeInfo {
  std::vector<std::int64_t> dims;
};
struct OrtTypeInfo {
  OrtTensorTypeAndShapeInfo tensor;
};
struct OrtValue {
  std::vector<std::int64_t> dims;
  float* data = nullptr;
  cv::Mat owned;  // outputs own their data
};

namespace {

OrtStatus* Fail(std::string message) { return new OrtStatus{std::move(message)}; }

template <typename Fn>
OrtStatus* Guard(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void* DefaultAlloc(OrtAllocator*, std::size_t size) { return std::malloc(size); }
void DefaultFree(OrtAllocator*, void* p) { std::free(p); }
OrtAllocator g_allocator{ORT_API_VERSION, &DefaultAlloc, &DefaultFree};

char* CopyName(OrtAllocator* allocator, const std::string& name) {
  auto* p = static_cast<char*>(allocator->Alloc(allocator, name.size() + 1));
  std::memcpy(p, name.c_str(), name.size() + 1);
  return p;
}

std::size_t ElementCount(const std::vector<std::int64_t>& dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= d < 0 ? 0 : static_cast<std::size_t>(d);
  return n;
}

const OrtApi* GetApi(std::uint32_t version);
const char* GetVersionString() { return "1.17.0-stand-in"; }

OrtApi MakeApi() {
  OrtApi a{};
  a.GetErrorMessage = [](const OrtStatus* s) { return s ? s->message.c_str() : ""; };
  a.ReleaseStatus = [](OrtStatus* s) { delete s; };
  a.CreateEnv = [](OrtLoggingLevel, const char* logid, OrtEnv** out) -> OrtStatus* {
    if (out == nullptr) return Fail("CreateEnv: null output");
    *out = new OrtEnv{logid ? logid : ""};
    return nullptr;
  };
  a.ReleaseEnv = [](OrtEnv* e) { delete e; };
  a.CreateSessionOptions = [](OrtSessionOptions** out) -> OrtStatus* {
    if (out == nullptr) return Fail("CreateSessionOptions: null output");
    *out = new OrtSessionOptions();
    return nullptr;
  };
  a.SetIntraOpNumThreads = [](OrtSessionOptions* o, int n) -> OrtStatus* {
    if (o == nullptr || n < 0) return Fail("SetIntraOpNumThreads: invalid argument");
    o->threads = n;
    return nullptr;
  };
  a.SetSessionGraphOptimizationLevel = [](OrtSessionOptions* o, GraphOptimizationLevel l) -> OrtStatus* {
    if (o == nullptr) return Fail("SetSessionGraphOptimizationLevel: null options");
    o->level = l;
    return nullptr;
  };
  a.ReleaseSessionOptions = [](OrtSessionOptions* o) { delete o; };
  a.CreateSessionFromArray = [](const OrtEnv* env, const void* data, std::size_t size, const OrtSessionOptions* o,
                                OrtSession** out) -> OrtStatus* {
    if (env == nullptr || o == nullptr || out == nullptr) return Fail("CreateSessionFromArray: invalid argument");
    return Guard([&]() -> OrtStatus* {
      auto graph = infer::LoadGraph(data, size);
      {
        std::lock_guard<std::mutex> lock(infer::St().mutex);
        infer::St().lastOptions = {o->threads, o->level, o->providers};
      }
      *out = new OrtSession{std::move(graph)};
      return nullptr;
    });
  };
  a.ReleaseSession = [](OrtSession* s) { delete s; };
  a.SessionGetInputCount = [](const OrtSession* s, std::size_t* out) -> OrtStatus* {
    *out = s->graph->inputs.size();
    return nullptr;
  };
  a.SessionGetOutputCount = [](const OrtSession* s, std::size_t* out) -> OrtStatus* {
    *out = s->graph->outputs.size();
    return nullptr;
  };
  a.SessionGetInputName = [](const OrtSession* s, std::size_t i, OrtAllocator* al, char** out) -> OrtStatus* {
    if (i >= s->graph->inputs.size()) return Fail("invalid input index");
    *out = CopyName(al, s->graph->inputs[i].name);
    return nullptr;
  };
  a.SessionGetOutputName = [](const OrtSession* s, std::size_t i, OrtAllocator* al, char** out) -> OrtStatus* {
    if (i >= s->graph->outputs.size()) return Fail("invalid output index");
    *out = CopyName(al, s->graph->outputs[i].name);
    return nullptr;
  };
  a.SessionGetInputTypeInfo = [](const OrtSession* s, std::size_t i, OrtTypeInfo** out) -> OrtStatus* {
    if (i >= s->graph->inputs.size()) return Fail("invalid input index");
    *out = new OrtTypeInfo{{s->graph->inputs[i].dims}};
    return nullptr;
  };
  a.SessionGetOutputTypeInfo = [](const OrtSession* s, std::size_t i, OrtTypeInfo** out) -> OrtStatus* {
    if (i >= s->graph->outputs.size()) return Fail("invalid output index");
    *out = new OrtTypeInfo{{s->graph->outputs[i].dims}};
    return nullptr;
  };
  a.CastTypeInfoToTensorInfo = [](const OrtTypeInfo* t, const OrtTensorTypeAndShapeInfo** out) -> OrtStatus* {
    *out = &t->tensor;
    return nullptr;
  };
  a.GetDimensionsCount = [](const OrtTensorTypeAndShapeInfo* t, std::size_t* out) -> OrtStatus* {
    *out = t->dims.size();
    return nullptr;
  };
  a.GetDimensions = [](const OrtTensorTypeAndShapeInfo* t, std::int64_t* dims, std::size_t n) -> OrtStatus* {
    for (std::size_t i = 0; i < n && i < t->dims.size(); ++i) dims[i] = t->dims[i];
    return nullptr;
  };
  a.GetTensorShapeElementCount = [](const OrtTensorTypeAndShapeInfo* t, std::size_t* out) -> OrtStatus* {
    *out = ElementCount(t->dims);
    return nullptr;
  };
  a.ReleaseTypeInfo = [](OrtTypeInfo* t) { delete t; };
  a.ReleaseTensorTypeAndShapeInfo = [](OrtTensorTypeAndShapeInfo* t) { delete t; };
  a.CreateCpuMemoryInfo = [](OrtAllocatorType, OrtMemType, OrtMemoryInfo** out) -> OrtStatus* {
    *out = new OrtMemoryInfo();
    return nullptr;
  };
  a.ReleaseMemoryInfo = [](OrtMemoryInfo* m) { delete m; };
  a.GetAllocatorWithDefaultOptions = [](OrtAllocator** out) -> OrtStatus* {
    *out = &g_allocator;
    return nullptr;
  };
  a.AllocatorFree = [](OrtAllocator* al, void* p) -> OrtStatus* {
    al->Free(al, p);
    return nullptr;
  };
  a.CreateTensorWithDataAsOrtValue = [](const OrtMemoryInfo* info, void* data, std::size_t bytes,
                                        const std::int64_t* shape, std::size_t n, ONNXTensorElementDataType type,
                                        OrtValue** out) -> OrtStatus* {
    if (info == nullptr || out == nullptr) return Fail("CreateTensorWithDataAsOrtValue: invalid argument");
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Fail("only float tensors are supported");
    std::vector<std::int64_t> dims(shape, shape + n);
    if (ElementCount(dims) * sizeof(float) != bytes)
      return Fail("not enough space: expected " + std::to_string(ElementCount(dims) * sizeof(float)) + ", got " +
                  std::to_string(bytes));
    *out = new OrtValue{std::move(dims), static_cast<float*>(data), {}};
    return nullptr;
  };
  a.Run = [](OrtSession* s, const OrtRunOptions*, const char* const* in_names, const OrtValue* const* inputs,
             std::size_t n_in, const char* const* out_names, std::size_t n_out, OrtValue** outputs) -> OrtStatus* {
    if (s == nullptr || n_in == 0 || inputs == nullptr || inputs[0] == nullptr) return Fail("Run: no input");
    const auto& declared = s->graph->inputs.at(0).dims;
    const OrtValue& in = *inputs[0];
    if (declared.size() != in.dims.size())
      return Fail("Invalid rank for input: " + s->graph->inputs[0].name + " Got: " + std::to_string(in.dims.size()) +
                  " Expected: " + std::to_string(declared.size()));
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (declared[i] >= 0 && declared[i] != in.dims[i])
        return Fail("Got invalid dimensions for input: " + s->graph->inputs[0].name + " for the following indices index: " +
                    std::to_string(i) + " Got: " + std::to_string(in.dims[i]) +
                    " Expected: " + std::to_string(declared[i]));
    }
    return Guard([&]() -> OrtStatus* {
      std::vector<cv::Mat> outs = infer::Run(*s->graph, in.data, in.dims);
      for (std::size_t i = 0; i < n_out; ++i) {
        std::size_t k = 0;
        while (k < s->graph->outputs.size() && s->graph->outputs[k].name != out_names[i]) ++k;
        if (k >= outs.size()) return Fail(std::string("Invalid output name: ") + out_names[i]);
        auto* v = new OrtValue();
        outs[k].convertTo(v->owned, CV_32F);
        if (!v->owned.isContinuous()) v->owned = v->owned.clone();
        for (int d = 0; d < v->owned.dims; ++d) v->dims.push_back(v->owned.size[d]);
        v->data = v->owned.ptr<float>();
        outputs[i] = v;
      }
      return nullptr;
    });
  };
  a.GetTensorMutableData = [](OrtValue* v, void** out) -> OrtStatus* {
    *out = v->data;
    return nullptr;
  };
  a.GetTensorTypeAndShape = [](const OrtValue* v, OrtTensorTypeAndShapeInfo** out) -> OrtStatus* {
    *out = new OrtTensorTypeAndShapeInfo{v->dims};
    return nullptr;
  };
  a.ReleaseValue = [](OrtValue* v) { delete v; };
  return a;
}

const OrtApi* GetApi(std::uint32_t version) {
  static const OrtApi api = MakeApi();
  return version <= ORT_API_VERSION ? &api : nullptr;
}

OrtStatus* AppendDml(OrtSessionOptions* options, int device_id) {
  if (options == nullptr) return Fail("OrtSessionOptionsAppendExecutionProvider_DML: null options");
  std::lock_guard<std::mutex> lock(infer::St().mutex);
  if (infer::St().dmlRefused) return Fail("DirectML device " + std::to_string(device_id) + " could not be created");
  options->providers.push_back("DmlExecutionProvider");
  infer::St().lastDmlDevice = device_id;
  return nullptr;
}

}  // namespace

const OrtApiBase* OrtGetApiBase() {
  static const OrtApiBase base{&GetApi, &GetVersionString};
  return &base;
}

}  // namespace w32::ort

namespace w32::ctl::infer {

using w32::infer::St;

void SetDevices(std::vector<std::string> devices) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().devices = std::move(devices);
  St().devicesThrow.reset();
}

void SetDevicesThrow(const std::string& message) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().devicesThrow = message;
}

std::size_t CoresCreated() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().cores;
}

void* DmlExport() { return reinterpret_cast<void*>(&w32::ort::AppendDml); }

void SetDmlRefused(bool refused) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().dmlRefused = refused;
}

std::optional<int> LastDmlDevice() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().lastDmlDevice;
}

SessionOptionsRecord LastSessionOptions() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().lastOptions;
}

}  // namespace w32::ctl::infer
