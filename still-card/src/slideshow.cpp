#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quorvane/perception_support.h"
#include "still_card.h"

namespace StillCard {

namespace fs = std::filesystem;

namespace {

constexpr int kEscape = 27;

}  // namespace

std::vector<std::string> ListSlideshowImages(const std::string& folder) {
  std::vector<std::string> paths;
  if (folder.empty()) return paths;
  std::error_code ec;
  fs::directory_iterator it(Ombrivance::Utils::FsPathOf(folder), ec);
  if (ec) return paths;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension().string() == ".png") paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string ImageListRow(const std::string& stem, std::size_t index) {
  std::string row = "\"";
  for (char c : stem) {
    if (c == '"' || c == '\\') row += '\\';
    row += c;
  }
  row += "\",";
  row += std::to_string(index);
  row += "\r\n";
  return row;
}

void RunSlideshowLoop(std::istream& in, std::size_t count, const std::function<bool(std::size_t)>& show,
                      std::ostream* times) {
  if (count == 0) return;
  std::string line;
  for (std::size_t j = 0;; j = (j + 1) % count) {
    if (!show(j)) return;
    if (!std::getline(in, line)) return;
    if (times) {
      *times << line << ',' << j << "\r\n";
      times->flush();
    }
  }
}

bool DisplaySlideshow(const std::string& imageFolder, const std::string& windowName,
                      const std::string& outputFolder) {
  ScopedThreadDpiAwareness dpi(w32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  auto rect = SetupWindow(windowName);
  if (!rect) {
    OMB_LOG_ERROR("Failed to get monitor rect");
    return false;
  }
  const cv::Size size(rect->width, rect->height);
  std::vector<std::string> paths = ListSlideshowImages(imageFolder);
  // Lines end in CR LF whatever the platform: the files are read on Windows.
  const fs::path output = Ombrivance::Utils::FsPathOf(outputFolder);
  std::ofstream imageList(output / "image_list.txt", std::ios::binary | std::ios::trunc);
  if (imageList) imageList << "ImageName,ImageIndex\r\n";
  std::vector<cv::Mat> images;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    OMB_LOG_INFO("Loading image: {}", paths[i]);
    if (imageList) imageList << ImageListRow(fs::path(paths[i]).stem().string(), i);
    cv::Mat image = DecodeImage(paths[i]);
    if (image.empty()) {
      OMB_LOG_WARN("Skipping empty image: {}", paths[i]);
      continue;
    }
    cv::resize(image, image, size, 0, 0, cv::INTER_LINEAR);
    images.push_back(std::move(image));
  }
  imageList.close();
  OMB_LOG_INFO("Displaying slideshow with {} images", images.size());
  if (images.empty()) {
    OMB_LOG_ERROR("Error: Could not open or find the images in the directory.({})", imageFolder);
    return false;
  }
  std::ofstream times(output / "times.txt", std::ios::binary | std::ios::trunc);
  if (times) times << "OriginalTimestampNano,ImageIndex\r\n" << std::flush;
  cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE);
  RunSlideshowLoop(
      std::cin, images.size(),
      [&](std::size_t j) {
        cv::imshow(windowName, images[j]);
        return cv::waitKey(1) != kEscape;
      },
      times ? &times : nullptr);
  times.close();
  cv::destroyWindow(windowName);
  return true;
}

}  // namespace StillCard
