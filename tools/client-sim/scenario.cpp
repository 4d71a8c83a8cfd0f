#include "scenario.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace clientsim {

const char* DefaultScenarioText() {
  return R"({
  "client": {"renderer": "d3d11", "sessionName": "client-sim", "asyncInit": false,
             "deferSecondPhase": true, "renderFrames": 3, "refreshRate": 72,
             "initDesktopMonitors": true, "initInput": true, "initPower": true},
  "monitors": [
    {"kind": "laptop", "width": 1920, "height": 1200, "hz": 60, "scalePercent": 150},
    {"kind": "glasses", "pnpId": "MRG4100", "width": 1920, "height": 1080, "hz": 90}
  ],
  "windows": [
    {"title": "Quarterly report - Editor", "class": "Notepad", "process": "notepad.exe",
     "rect": [120, 80, 1020, 780]},
    {"title": "Inbox - Mail", "class": "MailFrame", "process": "mail.exe", "rect": [300, 200, 1500, 1000]},
    {"title": "Board - Checkers", "class": "ClientSimBoard", "rect": [200, 150, 520, 390], "capture": true,
     "content": {"pattern": "checker", "cell": 20, "colors": [[40, 160, 240], [250, 250, 250]]}},
    {"title": "Chart - Stripes", "class": "ClientSimChart", "rect": [640, 300, 1040, 500], "capture": true,
     "content": {"pattern": "stripes", "cell": 25, "colors": [[200, 60, 20], [20, 200, 60]]}}
  ],
  "virtualMonitorFrames": [
    {"fill": [60, 40, 20, 255],
     "rects": [[100, 100, 1000, 700, [0, 0, 255, 255]], [1400, 900, 2600, 1600, [0, 255, 0, 255]]]}
  ]
})";
}

namespace {

template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

Scenario ParseScenario(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("scenario is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw std::runtime_error("scenario must be a JSON object");
  Scenario s;
  try {
    if (auto c = doc.find("client"); c != doc.end()) {
      Read(*c, "renderer", s.renderer);
      Read(*c, "sessionName", s.sessionName);
      Read(*c, "asyncInit", s.asyncInit);
      Read(*c, "deferSecondPhase", s.deferSecondPhase);
      Read(*c, "renderFrames", s.renderFrames);
      auto opt = [&](const char* key, auto& out) {
        if (auto it = c->find(key); it != c->end() && !it->is_null())
          out = it->get<typename std::remove_reference_t<decltype(out)>::value_type>();
      };
      opt("refreshRate", s.refreshRate);
      opt("initWindowManager", s.initWindowManager);
      opt("initInput", s.initInput);
      opt("initPower", s.initPower);
      opt("initDesktopMonitors", s.initDesktopMonitors);
    }
    for (const auto& m : doc.value("monitors", nlohmann::json::array())) {
      MonitorEntry e;
      Read(m, "kind", e.kind);
      Read(m, "name", e.name);
      Read(m, "pnpId", e.pnpId);
      Read(m, "width", e.width);
      Read(m, "height", e.height);
      Read(m, "hz", e.hz);
      Read(m, "scalePercent", e.scalePercent);
      Read(m, "active", e.active);
      if (e.kind != "laptop" && e.kind != "glasses" && e.kind != "external")
        throw std::runtime_error("unknown monitor kind \"" + e.kind + "\"");
      s.monitors.push_back(e);
    }
    for (const auto& w : doc.value("windows", nlohmann::json::array())) {
      WindowEntry e;
      Read(w, "title", e.title);
      Read(w, "class", e.className);
      Read(w, "process", e.process);
      if (auto r = w.find("rect"); r != w.end()) {
        if (!r->is_array() || r->size() != 4) throw std::runtime_error("a window rect is [left, top, right, bottom]");
        e.left = (*r)[0].get<int>();
        e.top = (*r)[1].get<int>();
        e.right = (*r)[2].get<int>();
        e.bottom = (*r)[3].get<int>();
      }
      Read(w, "capture", e.capture);
      if (auto c = w.find("content"); c != w.end()) {
        Read(*c, "pattern", e.content.pattern);
        Read(*c, "cell", e.content.cell);
        Read(*c, "image", e.content.image);
        if (auto colors = c->find("colors"); colors != c->end()) {
          if (!colors->is_array() || colors->size() != 2) throw std::runtime_error("content colors are two [b, g, r]");
          e.content.color1 = (*colors)[0].get<std::vector<std::uint8_t>>();
          e.content.color2 = (*colors)[1].get<std::vector<std::uint8_t>>();
          if (e.content.color1.size() != 3 || e.content.color2.size() != 3)
            throw std::runtime_error("a content colour is [b, g, r]");
        }
        if (e.content.pattern != "checker" && e.content.pattern != "stripes" && e.content.pattern != "solid")
          throw std::runtime_error("unknown content pattern \"" + e.content.pattern + "\"");
        if (e.content.cell < 1) throw std::runtime_error("content cell is at least 1");
      }
      if (e.capture && (e.right - e.left < 1 || e.bottom - e.top < 1 || e.right - e.left > 4096 ||
                        e.bottom - e.top > 4096))
        throw std::runtime_error("a captured window is 1 to 4096 px on each side");
      s.windows.push_back(e);
    }
    for (const auto& f : doc.value("virtualMonitorFrames", nlohmann::json::array())) {
      PresentedFrame frame;
      Read(f, "fill", frame.fill);
      if (frame.fill.size() != 4) throw std::runtime_error("a frame fill is [b, g, r, a]");
      for (const auto& r : f.value("rects", nlohmann::json::array())) {
        if (!r.is_array() || r.size() != 5) throw std::runtime_error("a frame rect is [l, t, r, b, [b, g, r, a]]");
        PresentedFrame::Rect rect{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>(),
                                  r[4].get<std::vector<std::uint8_t>>()};
        if (rect.color.size() != 4) throw std::runtime_error("a frame rect colour is [b, g, r, a]");
        frame.rects.push_back(rect);
      }
      s.frames.push_back(frame);
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("scenario: ") + e.what());
  }
  if (s.renderer != "d3d11" && s.renderer != "null")
    throw std::runtime_error("client.renderer is \"d3d11\" or \"null\"");
  return s;
}

}  // namespace clientsim
