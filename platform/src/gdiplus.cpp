#include "w32/gdiplus.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "internal/files_internal.h"
#include "internal/gdiplus_internal.h"
#include "internal/icon_internal.h"
#include "w32/sim/inject.h"

namespace w32 {

struct GpBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // top-down, no padding
};

namespace {

struct State {
  std::mutex mutex;
  std::set<ULONG_PTR> startups;
  ULONG_PTR next = 0x5d0001;
  std::set<GpBitmap*> bitmaps;
};

// Never destroyed, like the process's own state: an icon or capture thread still running at exit
// may copy a bitmap while the static destructors run.
State& S() {
  static State& s = *new State;
  return s;
}

bool Running() {
  std::lock_guard lk(S().mutex);
  return !S().startups.empty();
}

bool Known(GpBitmap* b) {
  std::lock_guard lk(S().mutex);
  return b && S().bitmaps.count(b);
}

}  // namespace

namespace Gdiplus {

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void*) {
  if (auto code = sim::Injected("GdiplusStartup")) return static_cast<Status>(*code);
  if (!token || !input || input->GdiplusVersion != 1) return InvalidParameter;
  std::lock_guard lk(S().mutex);
  *token = S().next++;
  S().startups.insert(*token);
  return Ok;
}

void GdiplusShutdown(ULONG_PTR token) {
  std::lock_guard lk(S().mutex);
  S().startups.erase(token);
}

}  // namespace Gdiplus

using Gdiplus::Status;

Status GdipCreateBitmapFromFile(LPCWSTR filename, GpBitmap** bitmap) {
  if (!filename || !bitmap) return Gdiplus::InvalidParameter;
  *bitmap = nullptr;
  if (!Running()) return Gdiplus::GdiplusNotInitialized;
  detail::JournalPath(filename);
  if (auto code = sim::Injected("GdipCreateBitmapFromFile", filename)) return static_cast<Status>(*code);
  auto mapped = detail::MapPath(filename);
  if (!mapped.ok) return Gdiplus::InvalidParameter;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(mapped.native, ec)) return Gdiplus::FileNotFound;
  cv::Mat img = cv::imread(mapped.native.string(), cv::IMREAD_UNCHANGED);
  if (img.empty() || img.depth() != CV_8U) return Gdiplus::UnknownImageFormat;
  cv::Mat bgra;
  switch (img.channels()) {
    case 1: cv::cvtColor(img, bgra, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(img, bgra, cv::COLOR_BGR2BGRA); break;
    case 4: bgra = img; break;
    default: return Gdiplus::UnknownImageFormat;
  }
  auto b = std::make_unique<GpBitmap>();
  b->width = bgra.cols;
  b->height = bgra.rows;
  b->bgra.resize(static_cast<std::size_t>(bgra.cols) * static_cast<std::size_t>(bgra.rows) * 4);
  for (int y = 0; y < bgra.rows; ++y)
    std::memcpy(b->bgra.data() + static_cast<std::size_t>(y) * bgra.cols * 4, bgra.ptr(y),
                static_cast<std::size_t>(bgra.cols) * 4);
  std::lock_guard lk(S().mutex);
  *bitmap = b.release();
  S().bitmaps.insert(*bitmap);
  return Gdiplus::Ok;
}

Status GdipGetImageWidth(GpBitmap* image, UINT* width) {
  if (!Known(image) || !width) return Gdiplus::InvalidParameter;
  *width = static_cast<UINT>(image->width);
  return Gdiplus::Ok;
}

Status GdipGetImageHeight(GpBitmap* image, UINT* height) {
  if (!Known(image) || !height) return Gdiplus::InvalidParameter;
  *height = static_cast<UINT>(image->height);
  return Gdiplus::Ok;
}

Status GdipCreateHICONFromBitmap(GpBitmap* bitmap, HICON* icon) {
  if (!Known(bitmap) || !icon) return Gdiplus::InvalidParameter;
  if (auto code = sim::Injected("GdipCreateHICONFromBitmap")) return static_cast<Status>(*code);
  *icon = detail::MakeIcon(bitmap->width, bitmap->height, bitmap->bgra.data(), true);
  return *icon ? Gdiplus::Ok : Gdiplus::Win32Error;
}

Status GdipDisposeImage(GpBitmap* image) {
  {
    std::lock_guard lk(S().mutex);
    if (!image || !S().bitmaps.erase(image)) return Gdiplus::InvalidParameter;
  }
  delete image;
  return Gdiplus::Ok;
}

namespace detail {

GdiplusCounts GdiplusLive() {
  std::lock_guard lk(S().mutex);
  return {static_cast<int>(S().startups.size()), static_cast<int>(S().bitmaps.size())};
}

}  // namespace detail
}  // namespace w32
