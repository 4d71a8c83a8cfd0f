#include "windows/icon_threads.h"

#include <algorithm>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/render_api.h"
#include "w32/com.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/thread.h"
#include "windows/icon_texture.h"
#include "windows/window.h"

namespace paneforge {

using namespace w32;

namespace {
constexpr std::int64_t kCapturePeriodUs = 200;
constexpr std::int64_t kUploadPeriodUs = 100;
}  // namespace

void WindowIdQueue::Push(std::int32_t id) {
  {
    std::lock_guard lk(mutex_);
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
    ids_.push_front(id);
  }
  queued_.notify_all();
}

bool WindowIdQueue::WaitForId() {
  std::unique_lock lk(mutex_);
  queued_.wait(lk, [this] { return closed_ || !ids_.empty(); });
  return !closed_;
}

void WindowIdQueue::Close() {
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
}

void WindowIdQueue::Open() {
  std::lock_guard lk(mutex_);
  closed_ = false;
}

std::int32_t WindowIdQueue::Pop() {
  std::lock_guard lk(mutex_);
  if (ids_.empty()) return -1;
  std::int32_t id = ids_.back();
  ids_.pop_back();
  return id;
}

void WindowIdQueue::Clear() {
  std::lock_guard lk(mutex_);
  ids_.clear();
}

std::size_t WindowIdQueue::Size() {
  std::lock_guard lk(mutex_);
  return ids_.size();
}

CaptureManager::CaptureManager(WindowLookup lookup) : lookup_(std::move(lookup)) {}

CaptureManager::~CaptureManager() { Finalize(); }

void CaptureManager::Initialize() {
  queue_.Open();
  thread_.Start(
      [this] {
        if (queue_.WaitForId()) RunOnce();
      },
      kCapturePeriodUs);
}

bool CaptureManager::Finalize() {
  queue_.Close();
  const bool joined = thread_.StopOrLetGo();
  queue_.Clear();
  return joined;
}

void CaptureManager::RunOnce() {
  std::int32_t id = queue_.Pop();
  if (id == -1) return;
  auto window = lookup_(id);
  if (!window) return;
  // Its start-up task still runs: serve every other waiting id first.
  if (!window->CaptureIcon()) queue_.Push(id);
}

UploadManager::UploadManager(WindowLookup lookup) : lookup_(std::move(lookup)) {}

UploadManager::~UploadManager() { Finalize(); }

void UploadManager::Initialize() {
  vlog::info("Initializing UploadManager");
  starter_ = StoppableThread([this] {
    SetThreadDescription(GetCurrentThread(), u"UploadManager");
    StartUploadThread();
  });
  vlog::info("Initializing UploadManager done");
}

void UploadManager::Finalize() {
  starter_.Join();
  queue_.Close();
  thread_.Stop();
  queue_.Clear();
  if (device_) {
    device_->Release();
    device_ = nullptr;
  }
  initialized_ = false;
}

void UploadManager::StartUploadThread() {
  CreateDevice();
  queue_.Open();
  thread_.Start(
      [this] {
        if (queue_.WaitForId()) RunOnce();
      },
      kUploadPeriodUs);
  initialized_ = true;
}

void UploadManager::CreateDevice() {
  auto api = GetRenderAPI();
  ID3D11Device* client = api ? api->GetDevice() : nullptr;
  ComPtr<IDXGIDevice1> dxgiDevice;
  if (!client || FAILED(client->QueryInterface(iid_of<IDXGIDevice1>(),
                                               reinterpret_cast<void**>(dxgiDevice.GetAddressOf())))) {
    vlog::error(" => QueryInterface from IUnityGraphicsD3D11 to IDXGIDevice1 failed.");
    return;
  }
  ComPtr<IDXGIAdapter> adapter;
  if (FAILED(dxgiDevice->GetAdapter(adapter.GetAddressOf()))) {
    vlog::error(" => QueryInterface from IDXGIDevice1 to IDXGIAdapter failed.");
    return;
  }
  if (device_) {
    device_->Release();
    device_ = nullptr;
  }
  static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                              D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
  D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels,
                    static_cast<UINT>(std::size(kLevels)), D3D11_SDK_VERSION, &device_, nullptr, nullptr);
}

void UploadManager::RunOnce() {
  std::int32_t id = queue_.Pop();
  if (id == -1) return;
  auto window = lookup_(id);
  if (!window || !window->IsCapturable()) return;
  IconTexture* icon = window->Icon().get();
  if (!icon || icon->Uploaded()) return;
  if (icon->Upload(device_)) window->SetIconPending();
}

ID3D11Texture2D* UploadManager::CreateSharedTexture(ID3D11Device* device, ID3D11Texture2D* client) {
  if (!device) {
    vlog::error("device has not been created yet.");
    return nullptr;
  }
  D3D11_TEXTURE2D_DESC desc{};
  client->GetDesc(&desc);
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &texture))) {
    vlog::error(" => GetDevice()->CreateTexture2D() failed.");
    return nullptr;
  }
  return texture;
}

}  // namespace paneforge
