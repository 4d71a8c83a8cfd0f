// Throughput of the perception math helpers that run per frame: distance matrices, limits,
// softmax and the assignment solver.
#include <benchmark/benchmark.h>

#include <random>

#include "math/utils/math_utils.h"

using namespace Ombrivance::Math::Utils;

namespace {

Eigen::MatrixXf Random(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(0.0f, 100.0f);
  Eigen::MatrixXf m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = d(gen);
  return m;
}

void BM_DistanceMatrix(benchmark::State& state) {
  auto n = state.range(0);
  Eigen::MatrixXf a = Random(3, n, 1), b = Random(3, n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(ComputeDistanceMatrix(a, b));
  state.SetItemsProcessed(state.iterations() * n * n);
}
BENCHMARK(BM_DistanceMatrix)->Arg(16)->Arg(64)->Arg(256);

void BM_ClampValues(benchmark::State& state) {
  Eigen::MatrixXf m = Random(state.range(0), state.range(0), 3);
  for (auto _ : state) benchmark::DoNotOptimize(ClampValues(m, 10.0f, 90.0f));
  state.SetItemsProcessed(state.iterations() * m.size());
}
BENCHMARK(BM_ClampValues)->Arg(64)->Arg(512);

void BM_SoftmaxRows(benchmark::State& state) {
  Eigen::MatrixXf m = Random(state.range(0), 80, 4);
  for (auto _ : state) benchmark::DoNotOptimize(SoftmaxRows(m));
  state.SetItemsProcessed(state.iterations() * m.size());
}
BENCHMARK(BM_SoftmaxRows)->Arg(100)->Arg(8400);

void BM_SolveMunkers(benchmark::State& state) {
  Eigen::MatrixXf cost = Random(state.range(0), state.range(0), 5);
  for (auto _ : state) benchmark::DoNotOptimize(SolveMunkers(cost));
}
BENCHMARK(BM_SolveMunkers)->Arg(8)->Arg(32)->Arg(100);

}  // namespace
