#include "w32/ctl/brightness.h"

#include "../internal/brightness_internal.h"
#include "../internal/display_world.h"

namespace w32::ctl {

namespace world = sim::display;

bool Brightness::seed(const LUID& adapter, UINT32 targetId, const BrightnessSpec& spec) {
  bool found = false;
  world::Update([&](world::World& w) {
    world::Target* t = world::FindTarget(w, adapter, targetId);
    if (!t) return;
    found = true;
    t->wmiBrightness = spec.wmi;
    t->ddcBrightness = spec.ddc;
    t->brightness = spec.level;
    t->ddcMin = spec.min;
    t->ddcMax = spec.max;
  });
  return found;
}

std::optional<UINT32> Brightness::levelOf(const LUID& adapter, UINT32 targetId) {
  const auto w = world::Current();
  const world::Target* t = world::FindTarget(*w, adapter, targetId);
  if (!t) return std::nullopt;
  return t->brightness;
}

void Brightness::setWmiReturnValue(std::optional<LONG> value) { sim::brightness::SetWmiReturnValue(value); }
std::size_t Brightness::livePhysicalMonitors() { return sim::brightness::LivePhysicalMonitors(); }
std::size_t Brightness::liveWmiObjects() { return sim::brightness::LiveWmiObjects(); }

std::vector<Brightness::Change> Brightness::changes() {
  std::vector<Change> out;
  for (const auto& c : sim::brightness::Changes()) out.push_back({c.way, c.adapter, c.target, c.level});
  return out;
}

void Brightness::clearJournal() { sim::brightness::ClearChanges(); }

}  // namespace w32::ctl
