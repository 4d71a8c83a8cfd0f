#include "windows/window_filters.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/plugin_state.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "windows/window.h"

namespace paneforge {

using namespace w32;
using nlohmann::json;

std::string ToString(StrSearchDirective v) {
  switch (v) {
    case StrSearchDirective::UNSPECIFIED: return "UNSPECIFIED";
    case StrSearchDirective::CONTAINS: return "CONTAINS";
    case StrSearchDirective::STARTS_WITH: return "STARTS_WITH";
    case StrSearchDirective::ENDS_WITH: return "ENDS_WITH";
    case StrSearchDirective::EQUALS: return "EQUALS";
    case StrSearchDirective::INVALID: return "INVALID";
  }
  vlog::error("Unknown attribute value: {}", static_cast<std::int32_t>(v));
  return "UNKNOWN";
}

std::string ToString(WindowAttributeFilter v) {
  switch (v) {
    case WindowAttributeFilter::TITLE: return "TITLE";
    case WindowAttributeFilter::CLASS_NAME: return "CLASS_NAME";
    case WindowAttributeFilter::NONE: return "NONE";
    case WindowAttributeFilter::INVALID: return "INVALID";
  }
  vlog::error("Unknown attribute value: {}", static_cast<std::int32_t>(v));
  return "UNKNOWN";
}

std::string ToString(TraceScope v) {
  switch (v) {
    case TraceScope::PARENT: return "PARENT";
    case TraceScope::CHILD: return "CHILD";
    case TraceScope::BOTH: return "BOTH";
    case TraceScope::INVALID: return "INVALID";
  }
  vlog::error("Unknown TraceScope value: {}", static_cast<std::int32_t>(v));
  return "UNKNOWN";
}

std::string ToString(const WindowFilter& f) {
  // Filter texts are user-provided window texts: hashed in the log.
  return "WindowFilter: command=" + ToString(f.command) + ", attrib=" + ToString(f.attrib) +
         ", scope=" + ToString(f.scope) + ", filter=" + (f.filter.empty() ? std::string("No filter") : HashForLog(WideToUtf8(f.filter)));
}

const std::vector<std::u16string>& EditorWindowList() {
  static const auto* l = new std::vector<std::u16string>{u"Unity", u"Visual Studio", u"UnityContainerWndClass"};
  return *l;
}
const std::vector<std::u16string>& OwnProcessWindowList() {
  static const auto* l = new std::vector<std::u16string>{u"UnityWndClass"};
  return *l;
}
const std::vector<std::u16string>& ShellWindowList() {
  static const auto* l = new std::vector<std::u16string>{
      u"VidorWindowClass", u"Shell_TrayWnd", u"Shell_SecondaryTrayWnd", u"Screen Tracking Background",
      u"SearchHost.exe", u"Progman", u"NarratorHelperWindow", u"XamlExplorerHostIslandWindow",
      u"PseudoConsoleWindow", u"Shell_InputSwitchTopLevelWindow", u"Widgets", u"ShellHandwritingCanvas",
      u"OSKMainClass", u"logioptionsplus_agent", u"SnippingTool.exe", u"ClickToDo.exe", u"splash (Virelith@ab314)"};
  return *l;
}
const std::vector<std::u16string>& InclusionWindowList() {
  static const auto* l = new std::vector<std::u16string>{u"WindowsForms10.Window", u"Microsoft 365 Copilot Host"};
  return *l;
}

namespace {

DWORD OwnProcessId() {
  static const DWORD pid = GetCurrentProcessId();
  return pid;
}

// The halves of an entry's match that never change for a window.
bool ClassOrProcessMatch(const std::u16string& cls, const std::u16string& process, const std::u16string& entry) {
  return cls.find(entry) != std::u16string::npos || process == entry;
}

bool EntryMatches(const std::u16string& cls, const std::u16string& title, const std::u16string& process,
                  const std::u16string& entry) {
  return ClassOrProcessMatch(cls, process, entry) || title == entry;
}

// The lists IsWindowForwardable reads, as bits of a record's fixed matches.
enum FixedList : std::uint8_t {
  kListsKnown = 1,
  kEditorList = 2,
  kOwnProcessList = 4,
  kShellList = 8,
  kInclusionList = 16,
};

bool ClassOrProcessMatches(const std::u16string& cls, const std::u16string& process,
                           const std::vector<std::u16string>& list) {
  for (const auto& e : list)
    if (ClassOrProcessMatch(cls, process, e)) return true;
  return false;
}

// A list's entry lengths as bits (64 units and more share the top one): most titles are ruled
// out by their length alone.
std::uint64_t LengthBit(std::size_t length) { return std::uint64_t{1} << std::min<std::size_t>(length, 63); }

struct TitleList {
  explicit TitleList(const std::vector<std::u16string>& entries) : list(entries) {
    for (const auto& e : list) lengths |= LengthBit(e.size());
  }
  bool Matches(const std::u16string& title) const {
    if (!(lengths & LengthBit(title.size()))) return false;
    for (const auto& e : list)
      if (title == e) return true;
    return false;
  }
  const std::vector<std::u16string>& list;
  std::uint64_t lengths = 0;
};

// The class and process halves of the four lists' matches; a record that keeps them searches the
// class names once in its life instead of on every pass.
std::uint8_t FixedMatches(WindowBase& w) {
  std::atomic<std::uint8_t>* kept = w.FixedListMatches();
  if (kept) {
    if (const std::uint8_t bits = kept->load(std::memory_order_relaxed); bits & kListsKnown) return bits;
  }
  const std::u16string& cls = w.GetWindowClass();
  const std::u16string& process = w.GetProcessName();
  std::uint8_t bits = kListsKnown;
  if (ClassOrProcessMatches(cls, process, EditorWindowList())) bits |= kEditorList;
  if (ClassOrProcessMatches(cls, process, OwnProcessWindowList())) bits |= kOwnProcessList;
  if (ClassOrProcessMatches(cls, process, ShellWindowList())) bits |= kShellList;
  if (ClassOrProcessMatches(cls, process, InclusionWindowList())) bits |= kInclusionList;
  if (kept) kept->store(bits, std::memory_order_relaxed);
  return bits;
}

bool MatchesList(std::uint8_t fixed, FixedList bit, const std::u16string& title, const TitleList& list) {
  return (fixed & bit) != 0 || list.Matches(title);
}

}  // namespace

bool MatchWindowFilterEntry(WindowBase& window, const std::u16string& entry) {
  if (window.GetWindowClass().find(entry) != std::u16string::npos) return true;
  return EntryMatches(window.GetWindowClass(), window.GetTitle(), window.GetProcessName(), entry);
}

bool MatchStrSearchDirective(const std::u16string& text, const std::u16string& pattern, StrSearchDirective d) {
  switch (d) {
    case StrSearchDirective::CONTAINS:
      return pattern.empty() || (text.size() >= pattern.size() && text.find(pattern) != std::u16string::npos);
    case StrSearchDirective::STARTS_WITH:
      return text.size() >= pattern.size() && text.compare(0, pattern.size(), pattern) == 0;
    case StrSearchDirective::ENDS_WITH:
      return text.size() >= pattern.size() && text.compare(text.size() - pattern.size(), pattern.size(), pattern) == 0;
    case StrSearchDirective::EQUALS:
      return text == pattern;
    default:
      return false;
  }
}

namespace {
// The lists' verdict on a window, or none when they leave it to the window's state.
std::optional<bool> ListVerdict(WindowBase& w, const std::u16string& title) {
  static const TitleList editor(EditorWindowList()), own(OwnProcessWindowList()), shell(ShellWindowList()),
      inclusion(InclusionWindowList());
  const std::uint8_t fixed = FixedMatches(w);
  if (g_isMock.load() && MatchesList(fixed, kEditorList, title, editor)) return false;
  if (w.GetProcessId() == OwnProcessId() && MatchesList(fixed, kOwnProcessList, title, own)) return false;
  if (MatchesList(fixed, kShellList, title, shell)) return false;
  if (MatchesList(fixed, kInclusionList, title, inclusion)) return true;
  return std::nullopt;
}
}  // namespace

bool IsWindowForwardable(WindowBase& w, const std::u16string& title, bool visible, bool altTab) {
  if (auto verdict = ListVerdict(w, title)) return *verdict;
  return !w.IsDesktop() && visible && altTab;
}

bool IsWindowForwardable(WindowBase& w) {
  if (auto verdict = ListVerdict(w, w.GetTitle())) return *verdict;
  return !w.IsDesktop() && w.IsVisible() && w.IsAltTabWindow();
}

bool IsWindowForwardable(const std::shared_ptr<WindowBase>& window) {
  return window && IsWindowForwardable(*window);
}

namespace {

const char kNoAttribute[] =
    "No attribute provided. If you don't want to search on attribute add the field \"attrib\": \"NONE\"";

// A present key must hold a string; anything else fails the whole file.
std::optional<std::string> StringKey(const json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return j.at(key).get<std::string>();
}

WindowFilter FilterFromJson(const json& j) {
  WindowFilter f;
  if (auto v = StringKey(j, "filter")) f.filter = Utf8ToWide(*v);
  if (auto v = StringKey(j, "scope")) {
    if (*v == "PARENT") f.scope = TraceScope::PARENT;
    else if (*v == "CHILD") f.scope = TraceScope::CHILD;
    else if (*v == "BOTH") f.scope = TraceScope::BOTH;
    else if (v->empty()) vlog::error("traceScope must be specified");
    else vlog::error("Invalid traceScope value from json: {}", *v);
  }
  if (auto v = StringKey(j, "searchDirective")) {
    if (*v == "CONTAINS") f.command = StrSearchDirective::CONTAINS;
    else if (*v == "STARTS_WITH") f.command = StrSearchDirective::STARTS_WITH;
    else if (*v == "ENDS_WITH") f.command = StrSearchDirective::ENDS_WITH;
    else if (*v == "EQUALS") f.command = StrSearchDirective::EQUALS;
    else if (*v == "UNSPECIFIED" || v->empty()) f.command = StrSearchDirective::UNSPECIFIED;
    else {
      vlog::error("Invalid StrSearchDirective value from json: {}", *v);
      f.command = StrSearchDirective::INVALID;
    }
  }
  if (auto v = StringKey(j, "attrib")) {
    if (*v == "TITLE") f.attrib = WindowAttributeFilter::TITLE;
    else if (*v == "CLASS_NAME") f.attrib = WindowAttributeFilter::CLASS_NAME;
    else if (*v == "NONE") f.attrib = WindowAttributeFilter::NONE;
    else if (v->empty()) vlog::error(kNoAttribute);
    else vlog::error("Invalid WindowAttributeFilter value from json: {}", *v);
  } else {
    vlog::error(kNoAttribute);
  }
  return f;
}

}  // namespace

void LoadTraceFilters(TraceFilters& filters, const std::u16string& dataFolder) {
  if (dataFolder.empty()) {
    vlog::info("No application work directory provided. No window will be traced");
    return;
  }
  std::u16string path = JoinPath(dataFolder, u"rur_config.json");
  std::string shown = HashForLog(WideToUtf8(path));
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    vlog::info("No window filters exist in {}", shown);
    return;
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE || !file) {
    vlog::error("Could not open filters file {}", shown);
    return;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  try {
    json root = json::parse(text);
    if (!root.is_object()) throw std::runtime_error("the root is not an object");
    const json& list = root.at("traceFilters");
    if (!list.is_array()) throw std::runtime_error("\"traceFilters\" is not an array");
    std::vector<WindowFilter> parsed;
    for (const auto& e : list) parsed.push_back(FilterFromJson(e));
    if (parsed.empty()) {
      vlog::info("No filters provided. No window will be traced");
      return;
    }
    for (const auto& f : parsed) {
      if (f.attrib == WindowAttributeFilter::INVALID || f.scope == TraceScope::INVALID ||
          f.command == StrSearchDirective::INVALID) {
        vlog::error("Invalid filter found:{}This filter will not be used. Either the filter attribute or scope are not set",
                      ToString(f));
        continue;
      }
      if (f.attrib == WindowAttributeFilter::NONE) {
        if (f.scope == TraceScope::BOTH) {
          vlog::info("Found a filter with NONE attribute. All windows will be debugged");
          filters.traceAll = filters.traceAllParents = filters.traceAllChildren = true;
        } else if (f.scope == TraceScope::PARENT) {
          filters.traceAllParents = true;
          if (filters.traceAllChildren) {
            vlog::info("Found a filter with NONE attribute and PARENT scope. Since all child windows are already set to be traced marking all windows to be traced");
            filters.traceAll = true;
          } else {
            vlog::info("Found a filter with NONE attribute and PARENT scope. All parent windows will be debugged");
          }
        } else {
          filters.traceAllChildren = true;
          if (filters.traceAllParents) {
            vlog::info("Found a filter with NONE attribute and CHILD scope. Since all parent windows are already set to be traced marking all windows to be traced");
            filters.traceAll = true;
          } else {
            vlog::info("Found a filter with NONE attribute and CHILD scope. All child windows will be debugged");
          }
        }
        vlog::warn("Found a filter with NONE attribute. {} windows will be debugged",
                     filters.traceAll ? "All" : (filters.traceAllParents ? "All parent" : "All child"));
        if (filters.traceAll) break;
        continue;
      }
      if (f.command == StrSearchDirective::UNSPECIFIED) {
        vlog::error("Invalid filter found:{}. The attribute is set to a searchable field, but no action specified",
                      ToString(f));
        continue;
      }
      if (f.filter.empty()) {
        vlog::error("{} filter string cannot be empty. This filter will not be used", ToString(f.attrib));
        continue;
      }
      vlog::info("Adding filter: {}", ToString(f));
      filters.filters.push_back(f);
    }
    if (!filters.traceAll && !filters.traceAllParents && !filters.traceAllChildren && filters.filters.empty())
      vlog::info("No valid filters found. No window will be traced");
  } catch (const std::exception& e) {
    vlog::error("Error parsing filters file: {}", e.what());
    filters = TraceFilters{};
  }
}

bool TraceFilters::ShouldTrace(const std::shared_ptr<Window>& parent, const std::shared_ptr<Window>& window) {
  if (!window) return false;
  auto mark = [&](TraceScope s) {
    window->SetTraceScope(s);
    return true;
  };
  if (traceAll) return mark(TraceScope::BOTH);
  if (traceAllParents && !parent) return mark(TraceScope::PARENT);
  if (traceAllChildren && parent) return mark(TraceScope::CHILD);
  if (parent && parent->Traced() && parent->GetTraceScope() == TraceScope::CHILD) return mark(TraceScope::CHILD);
  for (const auto& f : filters) {
    if (f.scope == TraceScope::PARENT && parent) continue;
    if (f.scope == TraceScope::CHILD && !parent) continue;
    std::u16string text = f.attrib == WindowAttributeFilter::TITLE ? window->GetTitle() : window->GetWindowClass();
    if (MatchStrSearchDirective(text, f.filter, f.command)) return mark(f.scope);
  }
  return false;
}

}  // namespace paneforge
