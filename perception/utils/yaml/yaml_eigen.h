// YAML forms of Eigen's small matrices and vectors.
#pragma once

// YAML forms of the small fixed-size matrices and vectors: rows of numbers, row by row.

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

namespace YAML {

namespace detail_eigen {
template <int N>
bool DecodeSquare(const Node& node, Eigen::Matrix<float, N, N>& rhs) {
  if (!node.IsSequence() || node.size() != static_cast<std::size_t>(N)) return false;
  for (int i = 0; i < N; ++i) {
    const Node row = node[i];
    if (!row.IsSequence() || row.size() != static_cast<std::size_t>(N)) return false;
    for (int j = 0; j < N; ++j) rhs(i, j) = row[j].as<float>();
  }
  return true;
}
}  // namespace detail_eigen

template <>
struct convert<Eigen::Matrix4f> {
  static Node encode(const Eigen::Matrix4f& rhs) {
    Node node(NodeType::Sequence);
    for (int i = 0; i < 4; ++i) {
      Node row(NodeType::Sequence);
      for (int j = 0; j < 4; ++j) row.push_back(rhs(i, j));
      node.push_back(row);
    }
    return node;
  }
  static bool decode(const Node& node, Eigen::Matrix4f& rhs) { return detail_eigen::DecodeSquare<4>(node, rhs); }
};

template <>
struct convert<Eigen::Matrix3f> {
  static bool decode(const Node& node, Eigen::Matrix3f& rhs) { return detail_eigen::DecodeSquare<3>(node, rhs); }
};

template <>
struct convert<Eigen::Vector3f> {
  static Node encode(const Eigen::Vector3f& rhs) {
    Node node(NodeType::Sequence);
    for (int i = 0; i < 3; ++i) node.push_back(rhs(i));
    return node;
  }
  static bool decode(const Node& node, Eigen::Vector3f& rhs) {
    if (!node.IsSequence() || node.size() != 3) return false;
    for (int i = 0; i < 3; ++i) rhs(i) = node[i].as<float>();
    return true;
  }
};

}  // namespace YAML
