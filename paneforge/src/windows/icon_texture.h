// A window's icon on its way to the client: the icon handle, its pixels, a shareable texture on the
// upload device and, at the render event, the copy into the client's own texture.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "virelith/support/stoppable_thread.h"
#include "w32/types.h"

namespace w32 {
struct ID3D11Device;
struct ID3D11Texture2D;
}  // namespace w32

namespace paneforge {

class Window;

// What the icon needs to know of its window, read once at construction.
struct IconSource {
  w32::HWND hwnd = nullptr;
  std::uint32_t processId = 0;
  bool isUWP = false;
  bool isApplicationFrameWindow = false;
};

class IconTexture {
 public:
  IconTexture(Window* window, const IconSource& source);
  // Waits for the start-up task, then frees what the icon owns.
  ~IconTexture();
  IconTexture(const IconTexture&) = delete;
  IconTexture& operator=(const IconTexture&) = delete;

  // Starts InitIcon on a worker; a second call does nothing.
  void StartInit();
  // The start-up task has ended (tested without waiting); true when none was started.
  bool InitDone();
  void WaitInit();

  void InitIcon();
  void InitIconHandleForStoreApp();
  void CreateIconFromAppLogoPath();
  bool Capture();
  // Fills a shared texture on the upload device from the pixels.
  bool Upload(w32::ID3D11Device* uploadDevice);
  // On the render thread: opens the shared texture on the client's device and copies it.
  bool CopyToTargetTexture();

  // The client's texture, exchanged atomically; not owned, no reference taken.
  w32::ID3D11Texture2D* SetClientTexture(w32::ID3D11Texture2D* texture) { return client_.exchange(texture); }
  w32::ID3D11Texture2D* ClientTexture() const { return client_.load(); }

  // The width (height), or the system icon size while it is 0.
  std::int32_t Width() const;
  std::int32_t Height() const;
  bool Captured() const { return captured_.load(); }
  bool Uploaded() const { return uploaded_.load(); }
  w32::HICON Handle() const { return icon_; }
  const std::u16string& LogoPath() const { return logoPath_; }
  std::vector<std::uint8_t> Pixels();

 private:
  StoppableThread startTask_;
  Window* window_ = nullptr;
  IconSource source_;
  w32::HICON icon_ = nullptr;
  std::atomic<w32::ID3D11Texture2D*> client_{nullptr};
  w32::ID3D11Texture2D* shared_ = nullptr;
  w32::HANDLE sharedHandle_ = nullptr;
  std::mutex textureLock_;
  std::vector<std::uint8_t> pixels_;
  std::uint32_t pixelBytes_ = 0;
  std::mutex pixelLock_;
  std::atomic<bool> captured_{false};
  std::atomic<bool> uploaded_{false};
  std::atomic<std::int32_t> width_{0};
  std::atomic<std::int32_t> height_{0};
  std::u16string logoPath_;
};

// The logo's relative path named by an app manifest's "<Logo>…</Logo>", or nothing.
std::optional<std::u16string> ManifestLogo(const std::u16string& manifestText);
// installFolder + "\" + relative when the relative path stays inside the folder: absolute, drive,
// UNC and ".." paths are refused.
std::optional<std::u16string> JoinInsideFolder(const std::u16string& installFolder, const std::u16string& relative);
// The scale of a variant's file name ("StoreLogo.scale-200_contrast-black.png" → 200); throws
// std::invalid_argument when the scale text has no leading digit, nothing when there is no scale.
std::optional<int> VariantScale(const std::u16string& fileName);

}  // namespace paneforge
