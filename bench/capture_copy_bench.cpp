// The per-frame copy pass: N sessions of 1920 x 1080 uploading into their
// textures, against a plain memcpy of the same bytes, and the pass's own
// selection and bookkeeping with copies that do nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_session.h"
#include "kernel/render_api.h"
#include "stub_capture_session.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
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

 private:
  bool upload_;
  std::vector<std::uint8_t> pixels_;
  w32::ComPtr<w32::ID3D11Texture2D> target_;
};

void Register(int n, bool upload) {
  pf::ResetCaptureStateForTesting();
  for (int i = 1; i <= n; ++i) pf::RegisterCaptureSession(std::make_shared<BenchSession>(i, upload));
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

void BM_SelectionAndBookkeeping(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Register(n, false);
  for (auto _ : state) pf::ProcessCapturingInstances();
  state.SetItemsProcessed(state.iterations() * n);
  pf::ResetCaptureStateForTesting();
}
BENCHMARK(BM_SelectionAndBookkeeping)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
