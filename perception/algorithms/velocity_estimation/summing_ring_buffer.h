// A ring of fixed capacity that is always full, with the running sum of its elements.
#pragma once

#include <cstddef>
#include <type_traits>

#include <boost/circular_buffer.hpp>

namespace Ombrivance::Algorithms::VelocityEstimation {

template <typename T>
class SummingRingBuffer {
 public:
  SummingRingBuffer(std::size_t capacity, const T& fill) : ring_(capacity, fill), sum_(Times(fill, capacity)) {}

  // Drops the oldest element; the sum follows incrementally in T's precision.
  void Push(const T& value) {
    if (ring_.capacity() == 0) return;
    sum_ = sum_ - ring_.front() + value;
    ring_.push_back(value);
  }

  // Every element becomes `value`; the only place the sum is recomputed exactly.
  void Refill(const T& value) {
    for (auto& element : ring_) element = value;
    sum_ = Times(value, ring_.capacity());
  }

  const T& Sum() const { return sum_; }
  std::size_t Capacity() const { return ring_.capacity(); }

 private:
  static T Times(const T& value, std::size_t n) {
    if constexpr (std::is_arithmetic_v<T>) {
      return static_cast<T>(n) * value;
    } else {
      return value * static_cast<typename T::Scalar>(n);
    }
  }

  boost::circular_buffer<T> ring_;
  T sum_;
};

}  // namespace Ombrivance::Algorithms::VelocityEstimation
