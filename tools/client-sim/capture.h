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

#include "plugin.h"
#include "scenario.h"
#include "w32/ctl/unity.h"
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

// Writes BGRA rows as a PNG with its alpha; false when it could not be written.
bool WritePng(const std::string& path, const std::vector<std::uint8_t>& bgra, int width, int height);

// The frame as the driver host's control socket takes it.
std::string PresentCommand(const PresentedFrame& frame, int width, int height);

// The output folder: `requested`, made when missing, or a new temporary one; its absolute path.
std::string MakeOutDir(const std::string& requested);

// The captures of the scenario (its own windows; in a session, with `keepCapturing`, the user's
// programs' windows too) and the virtual monitor's desktop, the frames the driver host presents
// on it, render events until every capture copied, and the PNG files with "index.json" in
// `outDir`. Outside a session the captures are stopped and their textures released.
void CaptureAndWrite(const Exports& pf, const Scenario& scenario, const OwnWindows& own, w32::ID3D11Device* device,
                     w32::ctl::Unity::ClientThread& mainThread, w32::ctl::Unity::ClientThread& renderThread,
                     PFRenderEventFunc renderEvent, bool haveDriver, const std::string& outDir,
                     bool keepCapturing = false);

}  // namespace clientsim
