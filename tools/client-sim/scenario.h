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

struct WindowEntry {
  std::string title;
  std::string className;
  std::string process;
  int left = 0, top = 0, right = 0, bottom = 0;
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
};

const char* DefaultScenarioText();
// Throws std::runtime_error with a readable text on a malformed document.
Scenario ParseScenario(const std::string& text);

}  // namespace clientsim
