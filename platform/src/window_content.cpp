// Window content shared by the processes of a sim root: one mapped file per window
// (`windows/content/<hwnd>`), a header and then the pixels. Writers bump the sequence to odd, write,
// and bump it to even last; a reader copies between two equal even readings, so it never keeps a torn
// frame. The file only grows, so a reader whose mapping is short maps it again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/window_content_internal.h"
#include "internal/window_internal.h"
#include "w32/ctl/window_content.h"
#include "w32/sim/root.h"
#include "w32/window.h"

namespace w32 {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kContentMagic = 0x43323357;  // "W32C"
constexpr std::uint32_t kClientAreaFlag = 1;

struct ContentHeader {
  std::uint32_t magic;
  std::uint32_t flags;
  std::atomic<std::uint64_t> sequence;  // odd while a writer copies
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t removed;  // the window is gone: the file was unlinked
  std::uint32_t reserved0;
  std::uint8_t reserved[32];
};
static_assert(sizeof(ContentHeader) == 64);
constexpr std::size_t kPixelOffset = sizeof(ContentHeader);

// Flock on the file: writers exclusive, a reader that keeps meeting writers shared.
class FileLock {
 public:
  FileLock(int fd, int op) : fd_(fd) {
    while (::flock(fd_, op) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// One process's mapping of one window's file; its mutex keeps a remap away from copies in flight.
struct Mapping {
  std::mutex mutex;
  int fd = -1;
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (base) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
  }
  ContentHeader* H() const { return reinterpret_cast<ContentHeader*>(base); }
  std::size_t PixelCapacity() const { return size > kPixelOffset ? size - kPixelOffset : 0; }
  // Maps the whole file as it is now.
  bool Map() {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kPixelOffset) return false;
    const auto want = static_cast<std::size_t>(st.st_size);
    if (base && want == size) return true;
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    if (base) ::munmap(base, size);
    base = static_cast<std::uint8_t*>(p);
    size = want;
    return true;
  }
};

struct LocalRecord {
  std::optional<detail::WindowFrame> frame;
  SIZE dcBitmap{0, 0};
  std::optional<SIZE> controlImage;  // set by the control side: the image is the window's rectangle
};

struct State {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Mapping>> mappings;  // by file path
  std::map<std::uintptr_t, LocalRecord> windows;
  // windows.size(), stored under the mutex after each change: a window list pass asks every
  // window's frame, and most processes have none of their own.
  std::atomic<std::size_t> windowCount{0};
  std::map<std::uintptr_t, sim::Image> monitors;
  void Recount() { windowCount.store(windows.size(), std::memory_order_release); }
};

State& S() {
  static auto* s = new State;  // read by the capture framework's thread until process exit
  return *s;
}

std::uintptr_t Key(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }

fs::path ContentFolder() { return sim::Root() / "windows" / "content"; }
std::string ContentPath(HWND hwnd) { return (ContentFolder() / fmt::format("{:x}", Key(hwnd))).string(); }

void Forget(const std::string& path) {
  std::lock_guard lk(S().mutex);
  S().mappings.erase(path);
}

// The mapping of a window's file, opened (and with `create`, made) on first use.
std::shared_ptr<Mapping> Open(HWND hwnd, bool create) {
  const std::string path = ContentPath(hwnd);
  std::shared_ptr<Mapping> known;
  {
    std::lock_guard lk(S().mutex);
    auto it = S().mappings.find(path);
    if (it != S().mappings.end()) known = it->second;
  }
  if (known) {
    // Its header is read under its own mutex: another thread may be remapping it.
    bool removed = false;
    {
      std::lock_guard ml(known->mutex);
      removed = known->H()->removed;
    }
    if (!removed) return known;
    // A mapping of a removed window is stale: the path may hold a new file by now.
    std::lock_guard lk(S().mutex);
    auto it = S().mappings.find(path);
    if (it != S().mappings.end() && it->second == known) S().mappings.erase(it);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && create) {
    std::error_code ec;
    fs::create_directories(ContentFolder(), ec);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return nullptr;
  auto m = std::make_shared<Mapping>();
  m->fd = fd;
  {
    FileLock lock(fd, LOCK_EX);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (static_cast<std::size_t>(st.st_size) < kPixelOffset) {
      if (!create || ::ftruncate(fd, static_cast<off_t>(kPixelOffset)) != 0) return nullptr;
      if (!m->Map()) return nullptr;
      m->H()->magic = kContentMagic;
    } else if (!m->Map() || m->H()->magic != kContentMagic) {
      return nullptr;
    }
  }
  std::lock_guard lk(S().mutex);
  auto [it, added] = S().mappings.emplace(path, m);
  return it->second;
}

// Writes a whole frame; the sequence is bumped last.
bool WriteShared(HWND hwnd, const sim::Image& image, bool clientArea) {
  const std::size_t bytes = static_cast<std::size_t>(std::max(0, image.width)) * static_cast<std::size_t>(std::max(0, image.height)) * 4;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto m = Open(hwnd, true);
    if (!m) return false;
    std::lock_guard ml(m->mutex);
    FileLock lock(m->fd, LOCK_EX);
    if (m->H()->removed) {  // removed meanwhile: a new file for the new content
      Forget(ContentPath(hwnd));
      continue;
    }
    if (m->PixelCapacity() < bytes || !m->Map()) {
      if (::ftruncate(m->fd, static_cast<off_t>(kPixelOffset + bytes)) != 0 || !m->Map()) return false;
    }
    if (m->PixelCapacity() < bytes) return false;
    ContentHeader* h = m->H();
    const std::uint64_t seq = h->sequence.load(std::memory_order_relaxed);
    h->sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    h->width = static_cast<std::uint32_t>(std::max(0, image.width));
    h->height = static_cast<std::uint32_t>(std::max(0, image.height));
    h->flags = clientArea ? kClientAreaFlag : 0;
    if (bytes) std::memcpy(m->base + kPixelOffset, image.bgra.data(), std::min(bytes, image.bgra.size()));
    h->sequence.store(seq + 2, std::memory_order_release);
    return true;
  }
  return false;
}

void RemoveShared(HWND hwnd) {
  const std::string path = ContentPath(hwnd);
  if (auto m = Open(hwnd, false)) {
    std::lock_guard ml(m->mutex);
    FileLock lock(m->fd, LOCK_EX);
    ContentHeader* h = m->H();
    h->sequence.fetch_add(2, std::memory_order_acq_rel);
    h->removed = 1;
    ::unlink(path.c_str());
  }
  Forget(path);
}

// Copies between two equal even sequence readings; after a few collisions with writers, under
// the file's shared lock.
bool ReadShared(HWND hwnd, const std::function<void(const std::uint8_t*, const detail::ContentInfo&)>& copy,
                detail::ContentInfo* out, bool header) {
  auto m = Open(hwnd, false);
  if (!m) return false;
  std::lock_guard ml(m->mutex);
  auto once = [&](bool locked) -> std::optional<bool> {
    ContentHeader* h = m->H();
    const std::uint64_t s1 = h->sequence.load(std::memory_order_acquire);
    if (h->removed) return false;
    if (s1 == 0) return false;  // made, not yet written: no content until its first frame
    if (s1 & 1) return std::nullopt;
    detail::ContentInfo info;
    info.width = static_cast<int>(h->width);
    info.height = static_cast<int>(h->height);
    info.clientArea = (h->flags & kClientAreaFlag) != 0;
    info.generation = s1 / 2;
    const std::size_t bytes = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 4;
    if (bytes > m->PixelCapacity()) {
      if (!m->Map()) return false;
      if (bytes > m->PixelCapacity()) {
        if (locked) return false;
        return std::nullopt;  // a writer is growing the file
      }
      h = m->H();
    }
    if (!header) copy(m->base + kPixelOffset, info);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!locked && h->sequence.load(std::memory_order_relaxed) != s1) return std::nullopt;
    if (out) *out = info;
    return true;
  };
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (auto r = once(false)) return *r;
    std::this_thread::yield();
  }
  FileLock lock(m->fd, LOCK_SH);
  return once(true).value_or(false);
}

sim::Image Fill(int width, int height, std::uint32_t bgra) { return ctl::WindowContent::makeFill(width, height, bgra); }

}  // namespace

namespace sim {

std::uint32_t Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  if (i + 4 > bgra.size()) return 0;
  return bgra[i] | (bgra[i + 1] << 8) | (bgra[i + 2] << 16) | (static_cast<std::uint32_t>(bgra[i + 3]) << 24);
}

}  // namespace sim

namespace ctl {


Image WindowContent::makeFill(int width, int height, std::uint32_t bgra) {
  Image img;
  img.width = width > 0 ? width : 0;
  img.height = height > 0 ? height : 0;
  img.bgra.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  for (std::size_t i = 0; i < img.bgra.size(); i += 4) {
    img.bgra[i] = bgra & 0xff;
    img.bgra[i + 1] = (bgra >> 8) & 0xff;
    img.bgra[i + 2] = (bgra >> 16) & 0xff;
    img.bgra[i + 3] = (bgra >> 24) & 0xff;
  }
  return img;
}

Image WindowContent::makePattern(int width, int height, std::uint8_t seed) {
  Image img = makeFill(width, height, 0);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + x) * 4;
      img.bgra[i] = static_cast<std::uint8_t>(x);
      img.bgra[i + 1] = static_cast<std::uint8_t>(y);
      img.bgra[i + 2] = static_cast<std::uint8_t>(x + y + seed);
      img.bgra[i + 3] = 0xff;
    }
  return img;
}

void WindowContent::set(HWND hwnd, Image image) {
  {
    std::lock_guard lk(S().mutex);
    S().windows[Key(hwnd)].controlImage = SIZE{image.width, image.height};
    S().Recount();
  }
  WriteShared(hwnd, image, false);
}
void WindowContent::fill(HWND hwnd, int width, int height, std::uint32_t bgra) {
  set(hwnd, makeFill(width, height, bgra));
}
void WindowContent::pattern(HWND hwnd, int width, int height, std::uint8_t seed) {
  set(hwnd, makePattern(width, height, seed));
}
void WindowContent::setFrame(HWND hwnd, RECT windowRect, RECT clientRect) {
  std::lock_guard lk(S().mutex);
  S().windows[Key(hwnd)].frame = detail::WindowFrame{windowRect, clientRect};
  S().Recount();
}
void WindowContent::setDCBitmapSize(HWND hwnd, int width, int height) {
  std::lock_guard lk(S().mutex);
  S().windows[Key(hwnd)].dcBitmap = SIZE{width, height};
  S().Recount();
}
std::optional<Image> WindowContent::get(HWND hwnd) { return detail::WindowImage(hwnd); }
std::optional<std::uint64_t> WindowContent::generation(HWND hwnd) {
  auto info = detail::WindowContentInfo(hwnd);
  if (!info) return std::nullopt;
  return info->generation;
}
void WindowContent::remove(HWND hwnd) {
  {
    std::lock_guard lk(S().mutex);
    S().windows.erase(Key(hwnd));
    S().Recount();
  }
  RemoveShared(hwnd);
}
void WindowContent::setMonitor(HMONITOR monitor, Image image) {
  std::lock_guard lk(S().mutex);
  S().monitors[Key(monitor)] = std::move(image);
}
std::optional<Image> WindowContent::getMonitor(HMONITOR monitor) { return detail::MonitorImage(monitor); }
void WindowContent::clear() {
  {
    std::lock_guard lk(S().mutex);
    S().windows.clear();
    S().Recount();
    S().monitors.clear();
  }
  std::error_code ec;
  std::vector<std::uintptr_t> handles;
  for (const auto& e : fs::directory_iterator(ContentFolder(), ec))
    handles.push_back(static_cast<std::uintptr_t>(std::stoull(e.path().filename().string(), nullptr, 16)));
  for (auto h : handles) RemoveShared(reinterpret_cast<HWND>(h));
}

}  // namespace ctl

namespace detail {

std::uint32_t SystemColour(int index) {
  // Windows's default colours of the first system colour indexes (COLOR_SCROLLBAR … COLOR_BTNFACE).
  static constexpr std::uint32_t kColours[16] = {
      0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
      0x000000, 0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x0078D7, 0xFFFFFF, 0xF0F0F0};
  const std::uint32_t rgb = index >= 0 && index < 16 ? kColours[index] : 0xFFFFFF;
  return 0xFF000000u | rgb;  // already B | G << 8 | R << 16 in memory order
}

std::uint32_t WindowBackground(HWND hwnd) {
  auto e = procimpl::win::CachedEntry(Key(hwnd));
  // Windows of other programs (seeded ones) paint the standard window colour.
  if (!e || !e->contains("background")) return SystemColour(COLOR_WINDOW);
  return e->value("background", SystemColour(COLOR_WINDOW));
}

bool ReadWindowContent(HWND hwnd, const std::function<void(const std::uint8_t*, const ContentInfo&)>& copy,
                       ContentInfo* info) {
  return ReadShared(hwnd, copy, info, false);
}

std::optional<ContentInfo> WindowContentInfo(HWND hwnd) {
  ContentInfo info;
  if (!ReadShared(hwnd, {}, &info, true)) return std::nullopt;
  return info;
}

std::optional<sim::Image> WindowImage(HWND hwnd) {
  sim::Image img;
  const bool shared = ReadShared(
      hwnd,
      [&](const std::uint8_t* px, const ContentInfo& info) {
        img.width = info.width;
        img.height = info.height;
        img.bgra.assign(px, px + static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 4);
      },
      nullptr, false);
  if (shared) return img;
  auto e = procimpl::win::CachedEntry(Key(hwnd));
  if (!e) return std::nullopt;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return std::nullopt;
  return Fill(r.right - r.left, r.bottom - r.top, WindowBackground(hwnd));
}

void RemoveWindowContent(HWND hwnd) {
  {
    std::lock_guard lk(S().mutex);
    S().windows.erase(Key(hwnd));
    S().Recount();
  }
  RemoveShared(hwnd);
}

std::optional<sim::Image> LocalMonitorImage(HMONITOR monitor) {
  std::lock_guard lk(S().mutex);
  auto it = S().monitors.find(Key(monitor));
  if (it == S().monitors.end()) return std::nullopt;
  return it->second;
}

void SetPaintedImage(HWND hwnd, sim::Image image) {
  {
    std::lock_guard lk(S().mutex);
    S().windows[Key(hwnd)].controlImage.reset();
  }
  WriteShared(hwnd, image, true);
}

std::optional<WindowFrame> WindowFrameOf(HWND hwnd) {
  if (S().windowCount.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lk(S().mutex);
  auto it = S().windows.find(Key(hwnd));
  if (it == S().windows.end()) return std::nullopt;
  if (it->second.frame) return it->second.frame;
  // A handle with only an image (no window of the table): its rectangle is the image, without a frame.
  if (it->second.controlImage && !procimpl::win::CachedEntry(Key(hwnd))) {
    RECT r{0, 0, it->second.controlImage->cx, it->second.controlImage->cy};
    return WindowFrame{r, r};
  }
  return std::nullopt;
}

SIZE WindowDCBitmapSize(HWND hwnd) {
  if (S().windowCount.load(std::memory_order_acquire) == 0) return SIZE{0, 0};
  std::lock_guard lk(S().mutex);
  auto it = S().windows.find(Key(hwnd));
  if (it == S().windows.end()) return SIZE{0, 0};
  return it->second.dcBitmap;
}

}  // namespace detail
}  // namespace w32
