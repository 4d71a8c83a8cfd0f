#include "notepad.h"

#include <cstring>

#include <opencv2/imgproc.hpp>

namespace sessionsim {

w32::ctl::Image NotepadImage(const std::string& title, const std::vector<std::string>& lines, int width, int height) {
  // OpenCV colours are B, G, R, A.
  cv::Mat img(height, width, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  const cv::Scalar accent(215, 120, 0, 255), menu(240, 240, 240, 255), ink(0, 0, 0, 255), white(255, 255, 255, 255);
  cv::rectangle(img, cv::Rect(0, 0, width, 31), accent, cv::FILLED);
  cv::putText(img, title, cv::Point(12, 22), cv::FONT_HERSHEY_SIMPLEX, 0.55, white, 1, cv::LINE_AA);
  // The caption buttons: minimize, maximize, close.
  cv::line(img, cv::Point(width - 130, 16), cv::Point(width - 120, 16), white, 1);
  cv::rectangle(img, cv::Rect(width - 80, 11, 10, 10), white, 1);
  cv::line(img, cv::Point(width - 30, 11), cv::Point(width - 20, 21), white, 1);
  cv::line(img, cv::Point(width - 30, 21), cv::Point(width - 20, 11), white, 1);
  cv::rectangle(img, cv::Rect(0, 31, width, 22), menu, cv::FILLED);
  cv::putText(img, "File   Edit   Format   View   Help", cv::Point(10, 47), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1,
              cv::LINE_AA);
  int y = 80;
  for (const auto& line : lines) {
    if (y > height - 10) break;
    cv::putText(img, line, cv::Point(14, y), cv::FONT_HERSHEY_PLAIN, 1.2, ink, 1, cv::LINE_AA);
    y += 22;
  }
  cv::rectangle(img, cv::Rect(0, 0, width, height), cv::Scalar(120, 120, 120, 255), 1);
  w32::ctl::Image out;
  out.width = width;
  out.height = height;
  out.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  for (int r = 0; r < height; ++r) std::memcpy(out.bgra.data() + static_cast<std::size_t>(r) * width * 4, img.ptr(r), width * 4);
  return out;
}

}  // namespace sessionsim
