// The icon threads: the icon-capture thread reads requested icons' pixels, the upload thread fills
// shareable textures on a device of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "virelith/support/periodic_thread.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"

namespace w32 {
struct ID3D11Device;
struct ID3D11Texture2D;
}  // namespace w32

namespace paneforge {

class Window;

// First in, first out, without duplicates: an id pushed again while queued keeps its place.
class WindowIdQueue {
 public:
  void Push(std::int32_t id);
  // The oldest id still queued, or -1.
  std::int32_t Pop();
  void Clear();
  std::size_t Size();
  // Blocks until an id is queued or the queue is closed; false once closed. An idle thread waits
  // here instead of waking every period.
  bool WaitForId();
  void Close();
  void Open();

 private:
  std::mutex mutex_;
  w32::CondVar queued_;
  bool closed_ = false;
  std::deque<std::int32_t> ids_;
};

// How the icon threads find a window by id (under the window-list lock, for the look-up only).
using WindowLookup = std::function<std::shared_ptr<Window>(std::int32_t id)>;

class CaptureManager {
 public:
  explicit CaptureManager(WindowLookup lookup);
  ~CaptureManager();
  void Initialize();
  // Stops the icon thread; false when it was let go inside the client's message callback (it ends
  // after that pass, and this manager must stay until then).
  bool Finalize();
  void Request(std::int32_t id) { queue_.Push(id); }
  // One pass of the thread: serves the oldest request.
  void RunOnce();
  WindowIdQueue& Queue() { return queue_; }

 private:
  WindowLookup lookup_;
  WindowIdQueue queue_;
  PeriodicThread thread_{u"Paneforge - Icon Capture Thread"};
};

class UploadManager {
 public:
  explicit UploadManager(WindowLookup lookup);
  ~UploadManager();
  // Starts the starter thread, which makes the device and then the upload thread.
  void Initialize();
  void Finalize();
  void Request(std::int32_t id) { queue_.Push(id); }
  void StartUploadThread();
  void CreateDevice();
  // One pass of the upload thread.
  void RunOnce();
  // A texture of the client texture's description, shareable, on the upload device.
  static w32::ID3D11Texture2D* CreateSharedTexture(w32::ID3D11Device* device, w32::ID3D11Texture2D* client);
  w32::ID3D11Device* Device() { return device_; }
  bool Initialized() const { return initialized_.load(); }
  WindowIdQueue& Queue() { return queue_; }

 private:
  WindowLookup lookup_;
  std::atomic<bool> initialized_{false};
  w32::ID3D11Device* device_ = nullptr;
  StoppableThread starter_;
  PeriodicThread thread_{u"Paneforge - Upload Thread"};
  WindowIdQueue queue_;
};

}  // namespace paneforge
