#include "onnx_graph.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace w32::infer {
namespace {

// A protobuf reader over one message: just the wire types an ONNX header uses.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  bool Next(std::uint32_t& field, std::uint32_t& wire) {
    if (p_ >= end_) return false;
    const std::uint64_t key = Varint();
    field = static_cast<std::uint32_t>(key >> 3);
    wire = static_cast<std::uint32_t>(key & 7);
    return true;
  }
  std::uint64_t Varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) throw std::runtime_error("truncated ONNX varint");
      const std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("overlong ONNX varint");
  }
  Reader Sub() {
    const std::uint64_t n = Varint();
    if (n > static_cast<std::uint64_t>(end_ - p_)) throw std::runtime_error("truncated ONNX field");
    Reader r(p_, static_cast<std::size_t>(n));
    p_ += n;
    return r;
  }
  std::string Text() {
    Reader r = Sub();
    return std::string(reinterpret_cast<const char*>(r.p_), static_cast<std::size_t>(r.end_ - r.p_));
  }
  void Skip(std::uint32_t wire) {
    switch (wire) {
      case 0: Varint(); break;
      case 1: Advance(8); break;
      case 2: Sub(); break;
      case 5: Advance(4); break;
      default: throw std::runtime_error("unsupported ONNX wire type");
    }
  }

 private:
  void Advance(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) throw std::runtime_error("truncated ONNX field");
    p_ += n;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// TensorShapeProto.Dimension: 1 dim_value, 2 dim_param.
std::int64_t Dim(Reader r) {
  std::int64_t value = -1;
  std::uint32_t f, w;
  while (r.Next(f, w)) {
    if (f == 1 && w == 0) value = static_cast<std::int64_t>(r.Varint());
    else r.Skip(w);
  }
  return value;
}

// ValueInfoProto: 1 name, 2 type; TypeProto: 1 tensor_type; Tensor: 2 shape; Shape: 1 dim.
Port ValueInfo(Reader r) {
  Port port;
  std::uint32_t f, w;
  while (r.Next(f, w)) {
    if (f == 1 && w == 2) {
      port.name = r.Text();
    } else if (f == 2 && w == 2) {
      Reader type = r.Sub();
      while (type.Next(f, w)) {
        if (f != 1 || w != 2) {
          type.Skip(w);
          continue;
        }
        Reader tensor = type.Sub();
        while (tensor.Next(f, w)) {
          if (f != 2 || w != 2) {
            tensor.Skip(w);
            continue;
          }
          Reader shape = tensor.Sub();
          while (shape.Next(f, w)) {
            if (f == 1 && w == 2) port.dims.push_back(Dim(shape.Sub()));
            else shape.Skip(w);
          }
        }
      }
    } else {
      r.Skip(w);
    }
  }
  return port;
}

}  // namespace

std::shared_ptr<Graph> LoadGraph(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) throw std::runtime_error("empty ONNX model");
  auto graph = std::make_shared<Graph>();
  std::vector<std::string> initializers;
  Reader model(static_cast<const std::uint8_t*>(bytes), size);
  std::uint32_t f, w;
  bool sawGraph = false;
  while (model.Next(f, w)) {
    if (f != 7 || w != 2) {  // ModelProto.graph
      model.Skip(w);
      continue;
    }
    sawGraph = true;
    Reader g = model.Sub();
    while (g.Next(f, w)) {
      if (f == 11 && w == 2) graph->inputs.push_back(ValueInfo(g.Sub()));
      else if (f == 12 && w == 2) graph->outputs.push_back(ValueInfo(g.Sub()));
      else if (f == 5 && w == 2) {  // initializer: TensorProto.name is field 8
        Reader t = g.Sub();
        while (t.Next(f, w)) {
          if (f == 8 && w == 2) initializers.push_back(t.Text());
          else t.Skip(w);
        }
      } else g.Skip(w);
    }
  }
  if (!sawGraph) throw std::runtime_error("not an ONNX model");
  // Older exporters list initializers among the inputs; they are not fed.
  std::erase_if(graph->inputs, [&](const Port& p) {
    return std::find(initializers.begin(), initializers.end(), p.name) != initializers.end();
  });
  std::vector<uchar> buffer(static_cast<const uchar*>(bytes), static_cast<const uchar*>(bytes) + size);
  graph->net = cv::dnn::readNetFromONNX(buffer);
  if (graph->net.empty()) throw std::runtime_error("OpenCV imported an empty network");
  return graph;
}

std::vector<cv::Mat> Run(Graph& graph, const float* data, const std::vector<std::int64_t>& dims) {
  if (graph.inputs.empty()) throw std::runtime_error("the model has no input");
  std::vector<int> sizes(dims.begin(), dims.end());
  cv::Mat blob(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(data));
  graph.net.setInput(blob, graph.inputs[0].name);
  std::vector<cv::String> names;
  for (const auto& o : graph.outputs) names.push_back(o.name);
  std::vector<cv::Mat> outs;
  graph.net.forward(outs, names);
  return outs;
}

}  // namespace w32::infer
