// The built plug-in exports the display, desktop-state, input, process and life-cycle functions
// by name, and carries the loader entry the module registry calls. It registers no thread_local
// destructor: glibc keeps an object mapped past its last dlclose while a thread holds one of its,
// and the host's next load would find the last load's image and statics.
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(PluginLibrary, EveryNameOfTheRemainingExportsIsExported) {
  // Kept mapped: its static objects stay reachable rather than showing as leaks of an unloaded module.
  void* lib = dlopen(PF_PLUGIN_PATH, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* names[] = {
      "W32DllMainEntry", "PFLogMainThreadStackTrace", "RurCheckDriverVersion", "PFSetupCloneExternalMonitorTopology",
      "RurGetRealDesktop", "RurGetVirelithDisplay", "RurGetPrimaryDesktopMonitor", "RurIsVirelithDisplay",
      "RurIsMainDisplay", "RurGetMonitorScalingRatio", "RurGetMonitorDPIRatio", "RurGetScreenX", "RurGetScreenY",
      "RurGetScreenWidth", "RurGetScreenHeight", "RurGetDesktopAppRects", "RurSetVirelithDisplayScale", "PFGetVDDpi",
      "PFShowTaskbar", "PFIsVIdorMonitorSet", "PFToggleVidorMonitorFreq", "PFGetVidorMonitorRect",
      "PFAllowDisplayReloadAndReapply", "PFUnregisterDisplayChangeHandler", "PFSaveBrightnessStateAndDim",
      "PFDimDisplayBrightness", "PFRestoreDisplayBrightness", "PFSaveRestoreWindowsSettingAndDisable",
      "PFRestoreRestoreWindowsSetting", "PFSIsPreviousLayoutStateSaved", "InjectKey", "InjectMouse",
      "SetInputPassthroughMode", "PFInjectKey", "RurGetCursorPosition", "RurSetCursorAtVDBottomRightCorner",
      "PFMoveCursorToForegroundWindowCenter", "PFSuppressTouchpadGestures", "PFRestoreTouchpadGestures",
      "PFStartTouchpadGestureListener", "PFStopTouchpadGestureListener", "PFLaunchDetachedProcess",
      "PFIsProcessRunning", "RurDumpJSON", "RurDebugDump", "RurGetGPUUtilization", "RurWindowManagerInitialize",
      "PFSetVDDpiAsync", "PFSaveLayoutState", "PFSRestoreLayoutState", "PFSavePreVirelithLayout",
      "PFStopDumpingVirelithLayout", "PFSuppressLayoutDump",
  };
  for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

// The names of the ELF file's dynamic symbols it imports (undefined), empty when it is no 64-bit ELF.
// Only the headers and the dynamic tables are read: a sanitizer's build of the plug-in is large.
std::vector<std::string> ImportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto read = [&](std::uint64_t offset, void* out, std::size_t size) {
    return static_cast<bool>(in.seekg(static_cast<std::streamoff>(offset)).read(static_cast<char*>(out),
                                                                               static_cast<std::streamsize>(size)));
  };
  Elf64_Ehdr eh{};
  if (!read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (sections.empty() || !read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return {};
  std::vector<std::string> names;
  for (const auto& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
    std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
    std::string strings(sections[sh.sh_link].sh_size, '\0');
    if (!read(sh.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)) ||
        !read(sections[sh.sh_link].sh_offset, strings.data(), strings.size()))
      return {};
    for (const auto& sym : symbols)
      if (sym.st_shndx == SHN_UNDEF && sym.st_name < strings.size()) names.emplace_back(strings.c_str() + sym.st_name);
  }
  return names;
}

TEST(PluginLibrary, RegistersNoThreadLocalDestructor) {
  const auto imports = ImportedSymbols(PF_PLUGIN_PATH);
  ASSERT_FALSE(imports.empty()) << "no dynamic symbols read from " << PF_PLUGIN_PATH;
  for (const auto& name : imports)
    EXPECT_TRUE(name.rfind("__cxa_thread_atexit", 0) != 0)
        << "the plug-in imports " << name << ": a thread_local with a destructor keeps it mapped after its unload";
}

}  // namespace
