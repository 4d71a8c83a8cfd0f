// The per-frame copy pass: N sessions of 1920 x 1080 uploading into their
// textures, against a plain memcpy of the same bytes, and the pass's own
// selection and bookkeeping with copies that do nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <memory>
#include <vector>

#include "capture/capture_session.h"
#include "capture/wgc_session.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "stub_capture_session.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"

namespace pf = paneforge;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr std::size_t kBytes = static_cast<std::size_t>(kW) * kH * 4;

struct Device {
  Device() {
    w32::ctl::display::SeedLaptop();
    w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, w32::D3D11_SDK_VERSION,
                           device.GetAddressOf(), nullptr, context.GetAddressOf());
  }
  testsupport::ScopedSimRoot root;
  w32::ComPtr<w32::ID3D11Device> device;
  w32::ComPtr<w32::ID3D11DeviceContext> context;
};

Device& D() {
  static Device d;
  return d;
}

// A session that always has a frame and was never copied, so every pass offers it.
class BenchSession : public testsupport::StubCaptureSession {
 public:
  BenchSession(std::int32_t id, bool upload) : upload_(upload) {
    windowId_ = id;
    if (!upload) return;
    pixels_.assign(kBytes, static_cast<std::uint8_t>(id));
    w32::D3D11_TEXTURE2D_DESC d{};
    d.Width = kW;
    d.Height = kH;
    d.MipLevels = d.ArraySize = 1;
    d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    D().device->CreateTexture2D(&d, nullptr, target_.GetAddressOf());
  }
  std::string TypeName() override { return "Bench"; }
  std::int32_t Width() override { return kW; }
  std::int32_t Height() override { return kH; }
  bool IsCapturing(bool) override { return true; }
  bool SetTargetTexture(w32::ID3D11Texture2D*) override { return true; }
  pf::FrameCopyResult GetFrameAndCopyToTarget(bool) override {
    if (upload_) {
      std::lock_guard lk(pf::ImmediateContextLock());
      D().context->UpdateSubresource(target_.Get(), 0, nullptr, pixels_.data(), kW * 4, 0);
    }
    CountCopy();
    return pf::Copied;
  }
  nlohmann::json ToJson() override { return {{"isNull", false}}; }
  const std::uint8_t* Pixels() const { return pixels_.data(); }

 private:
  bool upload_;
  std::vector<std::uint8_t> pixels_;
  w32::ComPtr<w32::ID3D11Texture2D> target_;
};

std::vector<std::shared_ptr<BenchSession>> Register(int n, bool upload) {
  pf::ResetCaptureStateForTesting();
  std::vector<std::shared_ptr<BenchSession>> sessions;
  for (int i = 1; i <= n; ++i) {
    sessions.push_back(std::make_shared<BenchSession>(i, upload));
    pf::RegisterCaptureSession(sessions.back());
  }
  return sessions;
}

void BM_CopyPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Register(n, true);
  std::int64_t copies = 0;
  for (auto _ : state) {
    auto before = pf::GetCaptureMetrics().copiesTotal.load();
    pf::ProcessCapturingInstances();
    copies += pf::GetCaptureMetrics().copiesTotal.load() - before;
  }
  // The budget ends a pass early: count what one pass really moved.
  state.counters["copiesPerPass"] = benchmark::Counter(static_cast<double>(copies) / state.iterations());
  state.SetBytesProcessed(copies * static_cast<std::int64_t>(kBytes));
  pf::ResetCaptureStateForTesting();
}
BENCHMARK(BM_CopyPass)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_PlainMemcpy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::vector<std::uint8_t>> src(n, std::vector<std::uint8_t>(kBytes, 1)), dst(n, std::vector<std::uint8_t>(kBytes));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) std::memcpy(dst[i].data(), src[i].data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_PlainMemcpy)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// This thread's CPU time: the pass and its baseline both run here, and a busy machine's preemption
// stays out of both.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The baseline's destination: zeroed frame memory starting half a page past the source modulo the
// page, as a texture made right after its frame does, where a memcpy meets no 4K aliasing.
class FrameBlock {
 public:
  explicit FrameBlock(const std::uint8_t* source) : block_(kBytes + 4096) {
    const auto at = reinterpret_cast<std::uintptr_t>(block_.data()), from = reinterpret_cast<std::uintptr_t>(source);
    data = block_.data() + (from + 2048 - at) % 4096;
  }
  std::uint8_t* data;

 private:
  std::vector<std::uint8_t> block_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The copy pass of N sessions against a memcpy of the same frames (each session's own pixels)
// into frame memory of their own, in rounds that alternate the two, the side that goes
// first changing each round, so a burst of load on the machine hits both. Counters: microseconds
// per frame of each over all rounds; "vs_memcpy", the median of the rounds' ratios;
// "vs_memcpy_of_totals", the ratio of the sums.
void BM_CopyPassVsMemcpy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto sessions = Register(n, true);
  std::vector<std::unique_ptr<FrameBlock>> dst;
  for (const auto& s : sessions) dst.push_back(std::make_unique<FrameBlock>(s->Pixels()));
  double passPerFrame = 0, memcpyPerFrame = 0;
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    double pass = 0, plain = 0;
    std::int64_t copies = 0;
    const bool passFirst = round++ % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == passFirst) {
        const auto before = pf::GetCaptureMetrics().copiesTotal.load();
        const double t0 = ThreadSeconds();
        pf::ProcessCapturingInstances();
        pass = ThreadSeconds() - t0;
        copies = pf::GetCaptureMetrics().copiesTotal.load() - before;
      } else {
        const double t0 = ThreadSeconds();
        for (std::size_t i = 0; i < dst.size(); ++i) std::memcpy(dst[i]->data, sessions[i]->Pixels(), kBytes);
        benchmark::ClobberMemory();
        plain = ThreadSeconds() - t0;
      }
    }
    if (copies == 0) continue;  // a pass the budget or the clock left empty says nothing
    const double perCopy = pass / static_cast<double>(copies), perMemcpy = plain / n;
    passPerFrame += perCopy;
    memcpyPerFrame += perMemcpy;
    ratios.push_back(perCopy / perMemcpy);
  }
  const double rounds = static_cast<double>(std::max<std::size_t>(ratios.size(), 1));
  state.counters["pass_us_per_frame"] = passPerFrame / rounds * 1e6;
  state.counters["memcpy_us_per_frame"] = memcpyPerFrame / rounds * 1e6;
  state.counters["vs_memcpy"] = Median(ratios);
  state.counters["vs_memcpy_of_totals"] = memcpyPerFrame > 0 ? passPerFrame / memcpyPerFrame : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(ratios.size()) * n * static_cast<std::int64_t>(kBytes));
  pf::ResetCaptureStateForTesting();
}
// One session's frame and texture fit in the cache; 64, as a client with many windows has, do not.
BENCHMARK(BM_CopyPassVsMemcpy)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyPassVsMemcpy)->Arg(64)->Iterations(60)->Unit(benchmark::kMicrosecond);

// The copy pass of capture sessions whose windows belong to another program: each window's pixels
// live in the root's shared content, written by their owner (outside the timing); the framework
// brings each session its frame, and the timed pass copies the frames into the client's textures.
// `ratio_to_memcpy` compares the pass with a memcpy of the frames it copied, measured in this run.
void BM_CopyPassAcrossProcesses(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  D();
  pf::ResetCaptureStateForTesting();
  const w32::DWORD owner = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\viewer.exe");
  std::vector<w32::HWND> windows;
  std::vector<std::shared_ptr<pf::WindowCaptureSessionBase>> sessions;
  std::vector<w32::ComPtr<w32::ID3D11Texture2D>> targets;
  const auto frameA = w32::ctl::WindowContent::makePattern(kW, kH, 1), frameB = w32::ctl::WindowContent::makePattern(kW, kH, 2);
  std::atomic<int> captured{0};
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t) { ++captured; });
  for (int i = 0; i < n; ++i) {
    w32::ctl::SeededWindow w;
    w.className = u"Viewer";
    w.rect = w32::RECT{0, 0, kW, kH};
    windows.push_back(w32::ctl::SeededWindows::seed(owner, w));
    w32::ctl::WindowContent::set(windows.back(), frameA);
    sessions.push_back(pf::WindowCaptureSessionWGC::CreateFromWindow(i + 1, windows.back(), D().device.Get()));
    w32::D3D11_TEXTURE2D_DESC d{};
    d.Width = kW;
    d.Height = kH;
    d.MipLevels = d.ArraySize = 1;
    d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
    targets.emplace_back();
    // The client's texture was drawn with before: its memory is in place, as memcpy's target is.
    const w32::D3D11_SUBRESOURCE_DATA init{frameB.bgra.data(), kW * 4, 0};
    D().device->CreateTexture2D(&d, &init, targets.back().GetAddressOf());
    sessions.back()->SetTargetTexture(targets.back().Get());
    sessions.back()->StartCapture(false);
  }
  std::int64_t copies = 0;
  double passSeconds = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The owner paints a new frame into every window; every session gets it.
    const int before = captured.load();
    if (round++ > 0)
      for (auto h : windows) w32::ctl::WindowContent::set(h, round % 2 ? frameA : frameB);
    const int want = round == 1 ? n : before + n;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         captured.load() < want && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the sessions' 16 ms spacing
    const auto copiedBefore = pf::GetCaptureMetrics().copiesTotal.load();
    state.ResumeTiming();
    const double t0 = ThreadSeconds();
    pf::ProcessCapturingInstances();
    passSeconds += ThreadSeconds() - t0;
    copies += pf::GetCaptureMetrics().copiesTotal.load() - copiedBefore;
  }
  pf::GetClientCallbacks().frameCaptured.Clear();
  for (auto& s : sessions) s->Finalize();
  sessions.clear();
  targets.clear();
  pf::ResetCaptureStateForTesting();
  w32::ctl::PseudoProcesses::end(owner);
  w32::ctl::WindowContent::clear();
  // The baseline: a memcpy of as many frames, in this run.
  std::vector<std::vector<std::uint8_t>> src(n, std::vector<std::uint8_t>(kBytes, 1)), dst(n, std::vector<std::uint8_t>(kBytes));
  const double m0 = ThreadSeconds();
  for (int r = 0; r < 5; ++r) {
    for (int i = 0; i < n; ++i) std::memcpy(dst[i].data(), src[i].data(), kBytes);
    benchmark::ClobberMemory();
  }
  const double memcpyPerFrame = (ThreadSeconds() - m0) / (5.0 * n);
  state.counters["copiesPerPass"] = benchmark::Counter(static_cast<double>(copies) / state.iterations());
  state.counters["ratio_to_memcpy"] = copies ? (passSeconds / static_cast<double>(copies)) / memcpyPerFrame : 0;
  state.SetBytesProcessed(copies * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_CopyPassAcrossProcesses)->Arg(64)->Unit(benchmark::kMicrosecond)->Iterations(24);

void BM_SelectionAndBookkeeping(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Register(n, false);
  for (auto _ : state) pf::ProcessCapturingInstances();
  state.SetItemsProcessed(state.iterations() * n);
  pf::ResetCaptureStateForTesting();
}
BENCHMARK(BM_SelectionAndBookkeeping)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
