// What the inference stand-ins need from an ONNX file: the declared inputs and outputs with
// their dims (-1 where a dim is symbolic or missing), and the network OpenCV imports from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

namespace w32::infer {

struct Port {
  std::string name;
  std::vector<std::int64_t> dims;
};

struct Graph {
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  cv::dnn::Net net;
};

// Throws std::runtime_error for bytes that are not an ONNX model OpenCV can import.
std::shared_ptr<Graph> LoadGraph(const void* bytes, std::size_t size);

// Runs input 0 from `data` with `dims` and returns every output, in the graph's order.
std::vector<cv::Mat> Run(Graph& graph, const float* data, const std::vector<std::int64_t>& dims);

}  // namespace w32::infer
