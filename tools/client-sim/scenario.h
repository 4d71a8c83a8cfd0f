// The desktop and the client settings client-sim plays: a JSON scenario file,
// or the embedded default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clientsim {

struct MonitorEntry {
  std::string kind = "external";  // "laptop", "glasses" or "external"
  std::string name;               // external monitors: EDID name
  std::string pnpId;              // glasses and external monitors
  std::uint32_t width = 1920, height = 1080, hz = 60;
  int scalePercent = 100;  // laptop: recommended DPI step
  bool active = true;
};

// What a captured window shows. Patterns use two BGR colours: "checker" (cells of `cell` px),
// "stripes" (horizontal bands of `cell` px) and "solid" (the first colour); or a PNG file.
struct WindowContent {
  std::string pattern = "checker";
  std::vector<std::uint8_t> color1{40, 160, 240}, color2{250, 250, 250};  // B, G, R
  int cell = 16;
  std::string image;  // a PNG file instead of the pattern
};

struct WindowEntry {
  std::string title;
  std::string className;
  std::string process;
  int left = 0, top = 0, right = 0, bottom = 0;
  // A captured window lives in client-sim's own process with its content; the others are other
  // programs' windows, whose content the stand-in shows black.
  bool capture = false;
  WindowContent content;
};

// A frame the driver host presents on the virtual monitor: a fill and rectangles, B G R A.
struct PresentedFrame {
  std::vector<std::uint8_t> fill{60, 40, 20, 255};
  struct Rect {
    int left, top, right, bottom;
    std::vector<std::uint8_t> color;
  };
  std::vector<Rect> rects;
};

struct Scenario {
  std::string renderer = "d3d11";  // "d3d11" (renderer 2) or "null" (renderer 4)
  std::string sessionName = "client-sim";
  bool asyncInit = false;
  bool deferSecondPhase = true;
  int renderFrames = 3;
  // PaneforgeParams overrides; unset keeps the plug-in's defaults.
  std::optional<int> refreshRate;
  std::optional<bool> initWindowManager, initInput, initPower, initDesktopMonitors;
  std::vector<MonitorEntry> monitors;
  std::vector<WindowEntry> windows;
  // Frames presented on the virtual monitor once it is captured (none: it keeps the engine's ramp).
  std::vector<PresentedFrame> frames;
};

const char* DefaultScenarioText();
// Throws std::runtime_error with a readable text on a malformed document.
Scenario ParseScenario(const std::string& text);

}  // namespace clientsim
