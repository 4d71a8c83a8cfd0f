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
    {"title": "Inbox - Mail", "class": "MailFrame", "process": "mail.exe", "rect": [300, 200, 1500, 1000]}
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
      s.windows.push_back(e);
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("scenario: ") + e.what());
  }
  if (s.renderer != "d3d11" && s.renderer != "null")
    throw std::runtime_error("client.renderer is \"d3d11\" or \"null\"");
  return s;
}

}  // namespace clientsim
