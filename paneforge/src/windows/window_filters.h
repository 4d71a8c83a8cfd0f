// Which windows the client is told about (the forwarding filter) and which ones are traced in
// detail (the trace filters of "rur_config.json").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "windows/window_base.h"

namespace paneforge {

class Window;

enum class StrSearchDirective : std::int32_t { UNSPECIFIED = 0, CONTAINS = 1, STARTS_WITH = 2, ENDS_WITH = 3, EQUALS = 4, INVALID = 5 };
enum class WindowAttributeFilter : std::int32_t { TITLE = 0, CLASS_NAME = 1, NONE = 2, INVALID = 3 };
enum class TraceScope : std::int32_t { PARENT = 0, CHILD = 1, BOTH = 2, INVALID = 3 };

std::string ToString(StrSearchDirective v);
std::string ToString(WindowAttributeFilter v);
std::string ToString(TraceScope v);

struct WindowFilter {
  StrSearchDirective command = StrSearchDirective::UNSPECIFIED;
  WindowAttributeFilter attrib = WindowAttributeFilter::INVALID;
  TraceScope scope = TraceScope::INVALID;
  std::u16string filter;
};
std::string ToString(const WindowFilter& f);

// The fixed name lists.
const std::vector<std::u16string>& EditorWindowList();
const std::vector<std::u16string>& OwnProcessWindowList();
const std::vector<std::u16string>& ShellWindowList();
const std::vector<std::u16string>& InclusionWindowList();

bool MatchWindowFilterEntry(WindowBase& window, const std::u16string& entry);
bool MatchStrSearchDirective(const std::u16string& text, const std::u16string& pattern, StrSearchDirective directive);
bool IsWindowForwardable(const std::shared_ptr<WindowBase>& window);
bool IsWindowForwardable(WindowBase& window);
// The same test on the title, visibility and alt-tab state the caller has just read.
bool IsWindowForwardable(WindowBase& window, const std::u16string& title, bool visible, bool altTab);

struct TraceFilters {
  bool traceAll = false;
  bool traceAllParents = false;
  bool traceAllChildren = false;
  std::vector<WindowFilter> filters;

  // Decides once per new window; when true, records the window's scope.
  bool ShouldTrace(const std::shared_ptr<Window>& parent, const std::shared_ptr<Window>& window);
};

void LoadTraceFilters(TraceFilters& filters, const std::u16string& dataFolder);

}  // namespace paneforge
