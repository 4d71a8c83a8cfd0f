// Speed of the helpers the engine calls on hot paths: log hashing (every logged title and path),
// the layout restore's nearest-title match, version parsing and rectangle JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_converters.h"
#include "common/semver.h"
#include "common/text.h"
#include "virelith/support/logging.h"

static void BM_HashForLog(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'w');
  for (auto _ : state) benchmark::DoNotOptimize(paneforge::HashForLog(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashForLog)->Arg(16)->Arg(256)->Arg(4096);

static void BM_LongestCommonSubstring(benchmark::State& state) {
  const std::u16string a(static_cast<std::size_t>(state.range(0)), u'a');
  const std::u16string b = a + u"b";
  for (auto _ : state) benchmark::DoNotOptimize(paneforge::LongestCommonSubstringLength(a, b));
}
BENCHMARK(BM_LongestCommonSubstring)->Arg(32)->Arg(256);

static void BM_SemverParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(semver::parse("v1.1.14-rc.1+build.5"));
}
BENCHMARK(BM_SemverParse);

static void BM_RectRoundTrip(benchmark::State& state) {
  const w32::RECT r{1, 2, 3, 4};
  for (auto _ : state) {
    nlohmann::json j = r;
    benchmark::DoNotOptimize(j.get<w32::RECT>());
  }
}
BENCHMARK(BM_RectRoundTrip);
