// still-card: one image full-screen on the built-in monitor, or a folder's ".png" images in turn,
// for as long as standard input says.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "quorvane/perception_support.h"
#include "w32/gdi.h"
#include "w32/window.h"

namespace StillCard {

// Switches the calling thread's DPI awareness for the scope and puts the old one back.
class ScopedThreadDpiAwareness {
 public:
  explicit ScopedThreadDpiAwareness(w32::DPI_AWARENESS_CONTEXT desired);
  ~ScopedThreadDpiAwareness();
  ScopedThreadDpiAwareness(const ScopedThreadDpiAwareness&) = delete;
  ScopedThreadDpiAwareness& operator=(const ScopedThreadDpiAwareness&) = delete;

 private:
  w32::DPI_AWARENESS_CONTEXT previous_ = nullptr;
  bool changed_ = false;
};

int Main(int argc, char** argv);

bool DisplayImageFullscreen(const std::string& imagePath, const std::string& windowName);
bool DisplaySlideshow(const std::string& imageFolder, const std::string& windowName,
                      const std::string& outputFolder);
std::optional<Ombrivance::Utils::MonitorRect> SetupWindow(const std::string& windowName);
w32::LRESULT WindowProc(w32::HWND hwnd, w32::UINT message, w32::WPARAM wParam, w32::LPARAM lParam);
w32::HBITMAP MatToBitmap(const cv::Mat& image);
// The file (a native path) decoded as an 8-bit colour image; empty when it cannot be decoded, also
// when the codec throws (as it does for a header claiming more pixels than it takes).
cv::Mat DecodeImage(const std::string& nativePath);
void StdinWatchThread(w32::DWORD mainThreadId);

// The entries of `folder` (a Windows path, like every path still-card is given) whose extension is
// exactly ".png", as native paths sorted byte-wise; empty when it cannot be listed.
std::vector<std::string> ListSlideshowImages(const std::string& folder);
// One image_list.txt row with its CR LF: the stem in double quotes (quote and backslash escaped
// with a backslash), a comma, the index.
std::string ImageListRow(const std::string& stem, std::size_t index);
// The cycle over `count` images: show(j) puts image j on screen and answers false when Esc was
// pressed; then one line of `in` is read and recorded as "<line>,<j>" CR LF in `times` (when
// given). Ends on Esc or at the end of input.
void RunSlideshowLoop(std::istream& in, std::size_t count, const std::function<bool(std::size_t)>& show,
                      std::ostream* times);

}  // namespace StillCard
