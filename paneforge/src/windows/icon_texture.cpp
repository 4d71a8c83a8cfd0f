#include "windows/icon_texture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/pixel_format.h"
#include "kernel/render_api.h"
#include "virelith/support/text.h"
#include "w32/com.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/display.h"
#include "w32/files.h"
#include "w32/gdi.h"
#include "w32/gdiplus.h"
#include "w32/icon.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/window.h"
#include "windows/icon_threads.h"
#include "windows/window_helpers.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr UINT kIconRequestFlags = SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG | SMTO_ERRORONEXIT;
constexpr UINT kIconRequestTimeoutMs = 3000;

HICON RequestIcon(HWND hwnd, WPARAM which) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETICON, which, 0, kIconRequestFlags, kIconRequestTimeoutMs, &result)) return nullptr;
  return reinterpret_cast<HICON>(result);
}

// The pixel counts below use 64-bit sizes: a hostile icon size must not wrap.
std::size_t PixelBytes(std::int32_t w, std::int32_t h) {
  return static_cast<std::size_t>(std::max(0, w)) * static_cast<std::size_t>(std::max(0, h)) * 4;
}

// The whole file as text, or nothing when it cannot be opened or read.
std::optional<std::u16string> ReadWholeFile(const std::u16string& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buf[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(f, buf, sizeof buf, &got, nullptr) != FALSE) && got > 0) bytes.append(buf, got);
  CloseHandle(f);
  if (!ok) return std::nullopt;
  return ToUtf16Lenient(bytes);
}

}  // namespace

std::optional<std::u16string> ManifestLogo(const std::u16string& text) {
  static const std::u16string& open = *new std::u16string(u"<Logo>");
  static const std::u16string& close = *new std::u16string(u"</Logo>");
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find(u'\n', lineStart);
    if (lineEnd == std::u16string::npos) lineEnd = text.size();
    std::u16string_view line(text.data() + lineStart, lineEnd - lineStart);
    // The leftmost "<Logo>([^<]+)</Logo>" of the line.
    for (std::size_t at = line.find(open); at != std::u16string_view::npos; at = line.find(open, at + 1)) {
      std::size_t from = at + open.size();
      std::size_t lt = line.find(u'<', from);
      if (lt == std::u16string_view::npos) break;
      if (lt > from && line.substr(lt, close.size()) == close) return std::u16string(line.substr(from, lt - from));
    }
    lineStart = lineEnd + 1;
  }
  return std::nullopt;
}

std::optional<std::u16string> JoinInsideFolder(const std::u16string& folder, const std::u16string& relative) {
  if (relative.empty() || relative.front() == u'\\' || relative.front() == u'/' ||
      relative.find(u':') != std::u16string::npos)
    return std::nullopt;
  // Canonical form: no "." segments, none may climb out with "..".
  std::u16string joined = folder;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = relative.size();
    std::u16string part = relative.substr(start, end - start);
    if (part == u"..") return std::nullopt;
    if (!part.empty() && part != u".") {
      if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
      joined += part;
    }
    start = end + 1;
  }
  if (joined.size() <= folder.size()) return std::nullopt;
  return joined;
}

std::optional<int> VariantScale(const std::u16string& name) {
  static const std::u16string& marker = *new std::u16string(u".scale-");
  for (std::size_t at = name.find(marker); at != std::u16string::npos; at = name.find(marker, at + 1)) {
    std::size_t from = at + marker.size();
    std::size_t dot = name.find(u'.', from);
    if (dot == std::u16string::npos) break;
    if (dot > from) return std::stoi(WideToUtf8(name.substr(from, dot - from)));
  }
  return std::nullopt;
}

IconTexture::IconTexture(Window* window, const IconSource& source) : window_(window), source_(source) {}

IconTexture::~IconTexture() {
  WaitInit();
  if (!logoPath_.empty() && icon_) DestroyIcon(icon_);
  if (shared_) shared_->Release();
}

void IconTexture::StartInit() {
  if (startTask_.Running()) return;
  startTask_ = StoppableThread([this] { InitIcon(); });
}

bool IconTexture::InitDone() {
  return startTask_.Finished();
}

void IconTexture::WaitInit() {
  startTask_.Join();
}

std::int32_t IconTexture::Width() const {
  std::int32_t w = width_.load();
  return w ? w : GetSystemMetrics(SM_CXICON);
}

std::int32_t IconTexture::Height() const {
  std::int32_t h = height_.load();
  return h ? h : GetSystemMetrics(SM_CYICON);
}

void IconTexture::InitIcon() {
  HICON icon = nullptr;
  try {
    if (source_.isUWP) {
      InitIconHandleForStoreApp();
      icon = icon_;
    } else {
      icon = RequestIcon(source_.hwnd, ICON_BIG);
      if (!icon) icon = RequestIcon(source_.hwnd, ICON_SMALL);
      if (!icon) icon = reinterpret_cast<HICON>(GetClassLongPtrW(source_.hwnd, GCLP_HICON));
    }
  } catch (const std::exception& e) {
    vlog::error(" => Exception ");
    vlog::error("{}", e.what());
  } catch (...) {
    vlog::error(" => Exception ");
  }
  if (!icon) icon = LoadIconA(nullptr, IDI_APPLICATION);
  icon_ = icon;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    LogLastError("IconTexture::InitIcon::<lambda_1>::operator ()", "GetIconInfo");
    return;
  }
  if (info.hbmColor) {
    BITMAP bm{};
    if (GetObjectA(info.hbmColor, sizeof bm, &bm)) {
      width_ = bm.bmWidth;
      height_ = bm.bmHeight;
    }
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
}

void IconTexture::InitIconHandleForStoreApp() {
  DWORD pid = source_.processId;
  if (source_.isApplicationFrameWindow) {
    StoreAppSearch search;
    search.frameProcessId = source_.processId;
    if (!EnumChildWindows(source_.hwnd, GetStoreAppProcessIdChildCallback, reinterpret_cast<LPARAM>(&search)))
      LogLastError("GetStoreAppProcessId", "EnumChildWindows");
    if (search.processId) pid = search.processId;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return;
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{process};

  WCHAR image[512] = {};
  DWORD size = 512;
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) {
    LogLastError("IconTexture::InitIconHandleForStoreApp", "QueryFullProcessImageNameW");
    return;
  }
  if (!PathRemoveFileSpecW(image)) return;
  const std::u16string folder(image);
  auto manifest = ReadWholeFile(folder + u"\\AppxManifest.xml");
  if (!manifest) return;
  auto relative = ManifestLogo(*manifest);
  if (!relative) return;
  // The manifest is another program's file: its logo path may only name a file of the app's folder.
  auto named = JoinInsideFolder(folder, *relative);
  if (!named) return;
  if (PathFileExistsW(named->c_str())) {
    logoPath_ = *named;
    CreateIconFromAppLogoPath();
    return;
  }
  // Folder, base name and extension: "(.+)\\([^\.\\]+?)\.(.+)$", the last backslash that fits.
  const std::u16string& rel = *relative;
  std::optional<std::u16string> sub, base, ext;
  for (std::size_t slash = rel.rfind(u'\\'); slash != std::u16string::npos && slash > 0;
       slash = rel.rfind(u'\\', slash - 1)) {
    std::size_t dot = rel.find(u'.', slash + 1);
    std::size_t backslash = rel.find(u'\\', slash + 1);
    if (dot != std::u16string::npos && dot > slash + 1 && dot + 1 < rel.size() &&
        (backslash == std::u16string::npos || backslash > dot)) {
      sub = rel.substr(0, slash);
      base = rel.substr(slash + 1, dot - slash - 1);
      ext = rel.substr(dot + 1);
      break;
    }
    if (slash == 0) break;
  }
  if (!sub) return;
  const std::u16string prefix = folder + u"\\" + *sub + u"\\" + *base;
  WIN32_FIND_DATAW found{};
  int best = 0;
  HANDLE find = FindFirstFileW((prefix + u".scale-*." + *ext).c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    struct FindCloser {
      HANDLE h;
      ~FindCloser() { FindClose(h); }
    } findCloser{find};
    do {
      if (auto scale = VariantScale(found.cFileName)) best = std::max(best, *scale);
    } while (FindNextFileW(find, &found));
  }
  if (best > 0) {
    logoPath_ = prefix + u".scale-" + Utf8ToWide(std::to_string(best)) + u"." + *ext;
    CreateIconFromAppLogoPath();
  }
}

void IconTexture::CreateIconFromAppLogoPath() {
  if (logoPath_.empty()) return;
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return;
  GpBitmap* bitmap = nullptr;
  if (GdipCreateBitmapFromFile(logoPath_.c_str(), &bitmap) == Gdiplus::Ok && bitmap) {
    UINT w = 0, h = 0;
    GdipGetImageWidth(bitmap, &w);
    GdipGetImageHeight(bitmap, &h);
    HICON made = nullptr;
    if (GdipCreateHICONFromBitmap(bitmap, &made) == Gdiplus::Ok && made) {
      icon_ = made;
      width_ = static_cast<std::int32_t>(w);
      height_ = static_cast<std::int32_t>(h);
    }
    GdipDisposeImage(bitmap);
  }
  Gdiplus::GdiplusShutdown(token);
}

bool IconTexture::Capture() {
  if (!icon_) return false;
  ICONINFO info{};
  if (!GetIconInfo(icon_, &info)) {
    LogLastError("IconTexture::Capture", "GetIconInfo");
    return false;
  }
  struct InfoBitmaps {
    ICONINFO& i;
    ~InfoBitmaps() {
      if (i.hbmColor) DeleteObject(i.hbmColor);
      if (i.hbmMask) DeleteObject(i.hbmMask);
    }
  } infoBitmaps{info};
  HDC dc = CreateCompatibleDC(nullptr);
  struct DcDeleter {
    HDC h;
    ~DcDeleter() {
      if (h) DeleteDC(h);
    }
  } dcDeleter{dc};
  const std::int32_t w = width_.load(), h = height_.load();
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = w;
  bmi.bmiHeader.biHeight = -h;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  const std::size_t bytes = PixelBytes(w, h);
  std::vector<std::uint8_t> rows(bytes, 0);
  if (!GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(std::max(0, h)), rows.data(), &bmi, DIB_RGB_COLORS)) {
    LogLastError("IconTexture::Capture", "GetDIBits");
    return false;
  }
  {
    std::lock_guard lk(pixelLock_);
    if (pixels_.size() < bytes) pixels_.assign(bytes, 0);
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    bool anyAlpha = false;
    for (std::int32_t y = 0; y < h; ++y) {
      std::memcpy(pixels_.data() + static_cast<std::size_t>(y) * stride,
                  rows.data() + static_cast<std::size_t>(h - 1 - y) * stride, stride);
    }
    for (std::size_t i = 3; i < bytes; i += 4) anyAlpha |= pixels_[i] != 0;
    if (!anyAlpha)
      for (std::size_t i = 3; i < bytes; i += 4) pixels_[i] = 255;
    pixelBytes_ = static_cast<std::uint32_t>(bytes);
  }
  captured_ = true;
  return true;
}

bool IconTexture::Upload(ID3D11Device* device) {
  ID3D11Texture2D* client = client_.load();
  {
    std::lock_guard lk(pixelLock_);
    if (!client || pixelBytes_ == 0) return false;
  }
  std::lock_guard textureLock(textureLock_);
  D3D11_TEXTURE2D_DESC desc{};
  client->GetDesc(&desc);
  if (desc.Width != static_cast<UINT>(Width()) || desc.Height != static_cast<UINT>(Height()) ||
      !IsFourBytePixelFormat(desc.Format)) {
    vlog::error(" => Texture size is wrong.");
    return false;
  }
  ID3D11Texture2D* made = UploadManager::CreateSharedTexture(device, client);
  if (shared_) shared_->Release();
  shared_ = made;
  sharedHandle_ = nullptr;
  if (!shared_) {
    vlog::error(" => Shared texture is null.");
    return false;
  }
  ComPtr<IDXGIResource> resource;
  if (FAILED(shared_->QueryInterface(iid_of<IDXGIResource>(), reinterpret_cast<void**>(resource.GetAddressOf()))) ||
      FAILED(resource->GetSharedHandle(&sharedHandle_))) {
    sharedHandle_ = nullptr;
    vlog::error(" => GetSharedHandle() failed.");
    return false;
  }
  {
    std::lock_guard lk(pixelLock_);
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(context.GetAddressOf());
    context->UpdateSubresource(shared_, 0, nullptr, pixels_.data(), static_cast<UINT>(Width()) * 4, 0);
    context->Flush();
  }
  uploaded_ = true;
  return true;
}

bool IconTexture::CopyToTargetTexture() {
  ID3D11Texture2D* client = client_.load();
  std::lock_guard textureLock(textureLock_);
  if (!client || !shared_ || !sharedHandle_) return false;
  auto api = GetRenderAPI();
  ID3D11Device* device = api ? api->GetDevice() : nullptr;
  if (!device) return false;
  ComPtr<ID3D11Texture2D> opened;
  if (FAILED(device->OpenSharedResource(sharedHandle_, iid_of<ID3D11Texture2D>(),
                                        reinterpret_cast<void**>(opened.GetAddressOf())))) {
    vlog::error(" => OpenSharedResource() failed.");
    return false;
  }
  std::lock_guard contextLock(ImmediateContextLock());
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.GetAddressOf());
  context->CopyResource(client, opened.Get());
  context->Flush();
  return true;
}

std::vector<std::uint8_t> IconTexture::Pixels() {
  std::lock_guard lk(pixelLock_);
  return std::vector<std::uint8_t>(pixels_.begin(), pixels_.begin() + pixelBytes_);
}

}  // namespace paneforge
