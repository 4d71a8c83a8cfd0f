// A ring of time-stamped values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/circular_buffer.hpp>

namespace Ombrivance::Utils {

// A fixed ring of time-stamped values; lookups take the entry nearest in time.
template <typename T>
class HistoryBuffer {
 public:
  struct Entry {
    std::uint64_t time;
    T value;
  };

  explicit HistoryBuffer(std::size_t capacity) : ring_(capacity) {}

  // A full ring overwrites its oldest entry.
  void Add(std::uint64_t time, const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.push_back(Entry{time, value});
  }

  // The entries are taken as sorted by time; equally near neighbours give the later one.
  std::optional<Entry> GetClosest(std::uint64_t time) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ring_.empty()) return std::nullopt;
    const auto it = std::lower_bound(ring_.begin(), ring_.end(), time,
                                     [](const Entry& e, std::uint64_t t) { return e.time < t; });
    if (it == ring_.end()) return ring_.back();
    if (it == ring_.begin()) return *it;
    const Entry& after = *it;
    const Entry& before = *(it - 1);
    return (after.time - time) <= (time - before.time) ? after : before;
  }

  // The entries later than `from` up to and including `to`, oldest first.
  std::vector<Entry> GetSamplesBetween(std::uint64_t from, std::uint64_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto later = [](std::uint64_t t, const Entry& e) { return t < e.time; };
    const auto first = std::upper_bound(ring_.begin(), ring_.end(), from, later);
    const auto last = std::upper_bound(ring_.begin(), ring_.end(), to, later);
    if (last <= first) return {};
    return std::vector<Entry>(first, last);
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ring_.size();
  }
  std::size_t Capacity() const { return ring_.capacity(); }

 private:
  mutable std::mutex mutex_;
  boost::circular_buffer<Entry> ring_;
};

}  // namespace Ombrivance::Utils
