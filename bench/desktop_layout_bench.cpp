// The layout restore's nearest match for 50 × 50 and 200 × 200 windows of one program with
// 256-character titles, beside a plain equality test of the same title pairs, and up to 5,000 ×
// 5,000 with most titles kept, the two alternating; and one dump of a
// 300-window layout (snapshot, serialisation, write and replace) beside a plain write of the same
// bytes; and the dump's snapshot of 500 windows beside one window-list pass over the same windows,
// the two alternating.
// Each measured benchmark also reports its ratio to the baseline, timed in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "desktop_state/windows_state_restorer.h"
#include "testsupport/sim_root.h"
#include "window_bench_world.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "w32/files.h"

namespace {

using paneforge::DesktopLayout;
using paneforge::WindowInfo;
using WSR = paneforge::WindowsStateRestorer;

// Titles of one program that share a prefix and differ in the rest, as document windows do.
std::vector<std::u16string> Titles(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::u16string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::u16string t = u"Report draft " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u" - ";
    while (t.size() < 256) t.push_back(static_cast<char16_t>(letter(rng)));
    out.push_back(std::move(t));
  }
  return out;
}

DesktopLayout Layout(std::size_t n, unsigned seed, std::uintptr_t firstHwnd) {
  DesktopLayout layout;
  auto titles = Titles(n, seed);
  for (std::size_t i = 0; i < n; ++i) {
    WindowInfo w;
    w.hwnd = reinterpret_cast<w32::HWND>(firstHwnd + i);
    w.processName = u"editor.exe";
    w.className = u"EditorWindow";
    w.style = 0x14CF0000;
    w.title = titles[i];
    layout.windowInfos.push_back(std::move(w));
  }
  return layout;
}

// Every current title against every stored one by plain equality: the baseline of the match.
std::size_t PlainEquality(const DesktopLayout& current, const DesktopLayout& stored) {
  std::size_t equal = 0;
  for (const auto& c : current.windowInfos)
    for (const auto& s : stored.windowInfos) equal += c.processName == s.processName && c.title == s.title;
  return equal;
}

template <class Fn>
double SecondsPerRun(Fn&& fn, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_ComputeNearestMatches(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const auto n = static_cast<std::size_t>(state.range(0));
  const DesktopLayout current = Layout(n, 1, 0x10000);
  DesktopLayout stored = Layout(n, 2, 0x90000);
  const double baseline =
      SecondsPerRun([&] { benchmark::DoNotOptimize(PlainEquality(current, stored)); }, 20);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = WSR::ComputeNearestMatches(current, stored, -1);
    benchmark::DoNotOptimize(result.matches.size());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  state.counters["vs_equality"] = total / static_cast<double>(runs) / baseline;
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_ComputeNearestMatches)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A desktop of n windows of one program against its stored layout of n windows, of which `kept`
// percent kept their title (the others are new), in random order: the nearest match and the plain
// equality test of every pair alternate in each iteration, which of them goes first alternating
// too, so both are timed alike. The counters are medians over the iterations (the ratio that of
// each iteration's pair), so a burst of other work on the machine moves neither.
void BM_NearestMatchBesideEquality(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto kept = static_cast<std::size_t>(state.range(1));
  DesktopLayout stored = Layout(n, 2, 0x90000);
  DesktopLayout current = Layout(n, 1, 0x10000);
  std::mt19937 rng(5);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t i = 0; i < n; ++i)
    if (i * 100 < n * kept) current.windowInfos[i].title = stored.windowInfos[order[i]].title;
  std::shuffle(current.windowInfos.begin(), current.windowInfos.end(), rng);
  std::vector<double> matching, equality, ratios;
  auto timeMatch = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto result = WSR::ComputeNearestMatches(current, stored, -1);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result.matches.size());
    return std::chrono::duration<double>(end - start).count();
  };
  auto timeEquality = [&] {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(PlainEquality(current, stored));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  bool matchFirst = true;
  for (auto _ : state) {
    double m = 0, e = 0;
    if (matchFirst) {
      m = timeMatch();
      e = timeEquality();
    } else {
      e = timeEquality();
      m = timeMatch();
    }
    matchFirst = !matchFirst;
    matching.push_back(m);
    equality.push_back(e);
    ratios.push_back(m / std::max(e, 1e-12));
  }
  state.counters["match_ms"] = Median(matching) * 1e3;
  state.counters["equality_ms"] = Median(equality) * 1e3;
  state.counters["vs_equality"] = Median(ratios);
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_NearestMatchBesideEquality)
    ->Args({200, 0})
    ->Args({200, 90})
    ->Args({5000, 90})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_PlainTitleEquality(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const DesktopLayout current = Layout(n, 1, 0x10000);
  const DesktopLayout stored = Layout(n, 2, 0x90000);
  for (auto _ : state) benchmark::DoNotOptimize(PlainEquality(current, stored));
}
BENCHMARK(BM_PlainTitleEquality)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

// A desktop of 300 windows of one program on the laptop panel.
struct Desktop {
  testsupport::ScopedSimRoot root;
  w32::DWORD pid = 0;
  Desktop() {
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    pid = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\editor.exe");
    std::vector<w32::ctl::SeededWindow> windows;
    const auto titles = Titles(300, 3);
    for (int i = 0; i < 300; ++i) {
      w32::ctl::SeededWindow w;
      w.className = u"EditorWindow";
      w.title = titles[static_cast<std::size_t>(i)].substr(0, 60);
      w.rect = w32::RECT{10 + i % 100, 10 + i % 80, 810 + i % 100, 610 + i % 80};
      windows.push_back(w);
    }
    w32::ctl::SeededWindows::seedAll(pid, windows);
    std::filesystem::create_directories(std::filesystem::path(w32::NativePath(WSR::GetVirelithLayoutFilePath())).parent_path());
  }
  ~Desktop() {
    w32::ctl::PseudoProcesses::end(pid);
    w32::ctl::display::Reset();
  }
};

void PlainWrite(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_LayoutDump300(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  Desktop desktop;
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  const std::string bytes = paneforge::SerializeLayoutDocument(paneforge::LayoutToJson(WSR::GetCurrentLayout(true, nullptr)));
  const auto plain = std::filesystem::path(w32::NativePath(path)).parent_path() / "plain.json";
  const double baseline = SecondsPerRun([&] { PlainWrite(plain, bytes); }, 50);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(WSR::DumpLayoutToJsonFile(path, WSR::GetCurrentLayout(true, nullptr)));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  state.counters["vs_plain_write"] = total / static_cast<double>(runs) / baseline;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_LayoutDump300)->Unit(benchmark::kMillisecond);

void BM_PlainWriteOfTheDumpBytes(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  Desktop desktop;
  const std::string bytes = paneforge::SerializeLayoutDocument(paneforge::LayoutToJson(WSR::GetCurrentLayout(true, nullptr)));
  const auto plain = std::filesystem::path(w32::NativePath(WSR::GetVirelithLayoutFilePath())).parent_path() / "plain.json";
  for (auto _ : state) PlainWrite(plain, bytes);
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_PlainWriteOfTheDumpBytes)->Unit(benchmark::kMillisecond);

// The snapshot the periodic dump takes (every visible window's record) against one update pass of
// the window list over the same 500 windows: the snapshot should cost about as much as a pass.
// The two alternate in each iteration, so both are timed under the same conditions.
void BM_DumpSnapshot500(benchmark::State& state) {
  bench::WindowWorld world(500);
  world.AddAll();  // the timed passes update them
  double snapshots = 0, passes = 0;
  std::size_t windows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto layout = WSR::GetCurrentLayout(true, nullptr);
    const auto taken = std::chrono::steady_clock::now();
    world.manager->RunPass();
    const auto passed = std::chrono::steady_clock::now();
    snapshots += std::chrono::duration<double>(taken - start).count();
    passes += std::chrono::duration<double>(passed - taken).count();
    windows = layout.windowInfos.size();
    benchmark::DoNotOptimize(layout);
  }
  const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["snapshot_ms"] = snapshots / runs * 1e3;
  state.counters["pass_ms"] = passes / runs * 1e3;
  state.counters["vs_window_list_pass"] = snapshots / std::max(passes, 1e-9);
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_DumpSnapshot500)->Unit(benchmark::kMillisecond);

void BM_WindowListPassOfTheSnapshotWindows(benchmark::State& state) {
  bench::WindowWorld world(500);
  world.AddAll();
  for (auto _ : state) world.manager->RunPass();
}
BENCHMARK(BM_WindowListPassOfTheSnapshotWindows)->Unit(benchmark::kMillisecond);

}  // namespace
