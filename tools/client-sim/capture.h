// What the client shows of captured windows and the virtual monitor: its own windows with their
// content, textures on its device for each capture, frames presented through the driver host, and
// one PNG per texture read back as a client reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"
#include "w32/d3d11.h"
#include "w32/types.h"

namespace clientsim {

// The scenario's captured windows, created and pumped on a thread of this process.
class OwnWindows {
 public:
  explicit OwnWindows(const std::vector<WindowEntry>& entries);
  ~OwnWindows();
  struct Made {
    const WindowEntry* entry;
    w32::HWND hwnd;
    int width, height;
  };
  const std::vector<Made>& windows() const { return made_; }

 private:
  std::vector<Made> made_;
  std::thread thread_;
  w32::DWORD threadId_ = 0;
};

// The pixels a window entry shows: B, G, R, A rows, width × height.
std::vector<std::uint8_t> RenderContent(const WindowContent& content, int width, int height);

// A texture read back through a staging copy and Map, rows packed; empty when that failed.
std::vector<std::uint8_t> ReadBack(w32::ID3D11Device* device, w32::ID3D11Texture2D* texture, int* width,
                                   int* height);

// Writes BGRA rows as a PNG with its alpha; false when it could not be written.
bool WritePng(const std::string& path, const std::vector<std::uint8_t>& bgra, int width, int height);

// The frame as the driver host's control socket takes it.
std::string PresentCommand(const PresentedFrame& frame, int width, int height);

}  // namespace clientsim
