// Control side of modules: what the registry holds.
#pragma once

#include "w32/sim/module.h"

namespace w32::ctl {

struct Modules {
  static void addFile(const std::u16string& windowsName, const std::filesystem::path& nativeSo,
                      const std::u16string& windowsPath = {}) {
    w32::sim::RegisterModuleFile(windowsName, nativeSo, windowsPath);
  }
  static void addModelled(const std::u16string& windowsName, std::map<std::string, void*> exports,
                          const std::u16string& windowsPath = {}) {
    w32::sim::RegisterModelledModule(windowsName, std::move(exports), windowsPath);
  }
  static void remove(const std::u16string& windowsName) { w32::sim::UnregisterModule(windowsName); }
  static void removeExport(const std::u16string& windowsName, const std::string& exportName) {
    w32::sim::RemoveModuleExport(windowsName, exportName);
  }
  static std::vector<std::u16string> loadRequests() { return w32::sim::ModuleLoadRequests(); }
  static void clearLoadRequests() { w32::sim::ClearModuleLoadRequests(); }
  static int loadCount(const std::u16string& windowsName) { return w32::sim::ModuleLoadCount(windowsName); }
};

}  // namespace w32::ctl
