// The window engine in a host that loads it at run time.
#include "host.h"
#include "paneforge/paneforge.h"

namespace host {
namespace {

class LoggerOnly : public Scenario {
 public:
  void Start(Options& o) override {
    o.paneforge.Get<decltype(&UnityPluginLoad)>("UnityPluginLoad")(nullptr);
    Say("UnityPluginLoad returned");
  }
  void AtExit(Options& o) override {
    o.paneforge.Get<decltype(&PFFinalize)>("PFFinalize")();
    o.paneforge.Get<decltype(&UnityPluginUnload)>("UnityPluginUnload")();
    Say("UnityPluginUnload returned");
    Say("dlclose %s", o.paneforge.Unload() ? "accepted" : "refused");
  }
};

const Registration kLoggerOnly("pf-logger", []() -> Scenario* { return new LoggerOnly; });

}  // namespace
}  // namespace host
