#include "w32/ctl/window.h"

#include "../internal/window_internal.h"
#include "../internal/window_content_internal.h"
#include "../internal/window_hooks.h"

namespace w32::ctl {

std::vector<Windows::Call> Windows::calls() {
  std::vector<Call> out;
  for (const auto& c : procimpl::win::Calls())
    out.push_back({c.call, c.target, c.value, c.result, c.thread, c.process, c.args});
  return out;
}
void Windows::clearCalls() { procimpl::win::ClearCalls(); }
void Windows::renewDeferHandles(bool renew) { procimpl::win::RenewDeferHandles(renew); }
std::size_t Windows::openDeferBatches() { return procimpl::win::OpenDeferBatches(); }
void Windows::stealForeground(HWND hwnd) { procimpl::win::SetForeground(hwnd); }
void Windows::liftForegroundLock(bool lifted) { procimpl::win::LiftForegroundLock(lifted); }
bool Windows::hasQueue(DWORD tid) { return procimpl::win::HasQueue(tid); }
nlohmann::json Windows::table() { return procimpl::win::TableSnapshot(); }
DPI_AWARENESS_CONTEXT Windows::processDpiAwareness() { return procimpl::win::ProcessDpi(); }

}  // namespace w32::ctl

// --- Pseudo-processes and their seeded windows ----------------------------------------------------

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "w32/clock.h"

extern char** environ;

namespace w32::ctl {

namespace {

using nlohmann::json;
namespace wi = procimpl::win;

std::uintptr_t V(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }
json JsonOf(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

}  // namespace

DWORD PseudoProcesses::start(const std::u16string& imagePath, const w32::sim::TokenState& token,
                             const std::u16string& packageFamilyName) {
  // An idle child that ends with us: tail watches our pid.
  std::string me = std::to_string(::getpid());
  std::string pidArg = "--pid=" + me;
  const char* argv[] = {"tail", pidArg.c_str(), "-f", "/dev/null", nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "tail", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    throw std::runtime_error("cannot start a pseudo-process");
  DWORD pid = static_cast<DWORD>(child);
  // Wait until the kernel shows the child, so its start time is known.
  std::uint64_t ticks = 0;
  for (int i = 0; i < 2000 && ticks == 0; ++i) {
    ticks = w32::sim::LinuxStartTicks(child);
    if (ticks == 0) ::usleep(1000);
  }
  std::string image = w32::sim::Narrow(imagePath);
  w32::sim::UpdateProcessRecord(pid, [&](json& j) {
    j = json{{"pid", pid},
             {"startTicks", ticks},
             {"image", image},
             {"native", "/usr/bin/tail"},
             {"commandLine", "\"" + image + "\""},
             {"parent", 0},
             {"token", token.ToJson()},
             {"startTime", w32::system_clock::now().time_since_epoch().count()},
             {"flags", 0},
             {"pseudo", true}};
    if (!packageFamilyName.empty()) j["packageFamilyName"] = w32::sim::Narrow(packageFamilyName);
  });
  return pid;
}

void PseudoProcesses::end(DWORD pid) {
  std::vector<std::uintptr_t> gone;
  wi::WindowTable().Update([&](json& t) {
    json kept = json::array();
    for (auto& w : t.value("windows", json::array()))
      if (w.value("pid", DWORD{0}) != pid)
        kept.push_back(w);
      else
        gone.push_back(w.value("hwnd", std::uintptr_t{0}));
    t["windows"] = kept;
  });
  for (auto h : gone) w32::detail::RemoveWindowContent(reinterpret_cast<HWND>(h));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
}

HWND SeededWindows::seed(DWORD pid, const SeededWindow& w) { return seedAll(pid, {w}).front(); }

std::vector<HWND> SeededWindows::seedAll(DWORD pid, const std::vector<SeededWindow>& list) {
  std::vector<HWND> handles;
  if (list.empty()) return handles;
  // A minimized or maximized top-level window stands where Windows puts it; `rect` is its normal one.
  std::vector<std::optional<RECT>> placed;
  for (const auto& w : list) {
    if (w.parent != nullptr || (w.showCmd != SW_SHOWMINIMIZED && w.showCmd != SW_SHOWMAXIMIZED))
      placed.emplace_back();
    else
      placed.emplace_back(w.showCmd == SW_SHOWMINIMIZED ? w32::detail::IconicRect()
                                                         : w32::detail::MaximizedRect(w.rect, w.style, w.exStyle));
  }
  wi::WindowTable().Update([&](json& t) {
    std::uintptr_t h = t.value("nextHandle", std::uintptr_t{0x00010010 + 0x10});
    json fresh = json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& w = list[i];
      DWORD style = w.style;
      if (w.showCmd == SW_SHOWMINIMIZED) style |= WS_MINIMIZE;
      if (w.showCmd == SW_SHOWMAXIMIZED) style |= WS_MAXIMIZE;
      json e{{"hwnd", h},
             {"pid", pid},
             {"tid", w.tid ? w.tid : pid},
             {"class", w32::sim::Narrow(w.className)},
             {"title", w32::sim::Narrow(w.title)},
             {"rect", JsonOf(w.rect)},
             {"visible", (style & WS_VISIBLE) != 0},
             {"style", style},
             {"exStyle", w.exStyle},
             {"owner", V(w.owner)},
             {"parent", V(w.parent)},
             {"cloaked", w.cloaked},
             {"replyDelayMs", w.replyDelay.count()},
             {"hung", w.hung},
             {"seeded", true},
             {"classIcon", reinterpret_cast<std::uintptr_t>(w.classIcon)},
             {"props", json::object()}};
      if (w.clientRect) e["client"] = JsonOf(*w.clientRect);
      if (w.frameBounds) e["frame"] = JsonOf(*w.frameBounds);
      if (placed[i]) {
        e["normal"] = JsonOf(w.rect);
        e["rect"] = JsonOf(*placed[i]);
      }
      for (const auto& [k, v] : w.props) e["props"][k] = v;
      fresh.push_back(std::move(e));
      handles.push_back(reinterpret_cast<HWND>(h));
      h += 4;
    }
    t["nextHandle"] = h;
    // Each new window starts at the top of the z-order: the last one seeded is in front.
    auto& ws = t["windows"];
    if (!ws.is_array()) ws = json::array();
    for (auto& e : ws) fresh.push_back(std::move(e));
    std::reverse(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(list.size()));
    ws = std::move(fresh);
  });
  return handles;
}

void SeededWindows::update(HWND hwnd, const std::function<void(json&)>& fn) {
  wi::WindowTable().Update([&](json& t) {
    for (auto& w : t["windows"])
      if (w.value("hwnd", std::uintptr_t{0}) == V(hwnd)) {
        fn(w);
        return;
      }
  });
}

void SeededWindows::move(HWND hwnd, RECT rect) {
  update(hwnd, [&](json& w) {
    w["rect"] = JsonOf(rect);
    w.erase("client");
    w.erase("frame");
  });
}

void SeededWindows::show(HWND hwnd, bool visible) {
  update(hwnd, [&](json& w) {
    DWORD s = w.value("style", DWORD{0});
    s = visible ? (s | WS_VISIBLE) : (s & ~WS_VISIBLE);
    w["style"] = s;
    w["visible"] = visible;
  });
}

void SeededWindows::setTitle(HWND hwnd, const std::u16string& title) {
  update(hwnd, [&](json& w) { w["title"] = w32::sim::Narrow(title); });
}

void SeededWindows::setStyle(HWND hwnd, DWORD style, DWORD exStyle) {
  update(hwnd, [&](json& w) {
    w["style"] = style;
    w["exStyle"] = exStyle;
    w["visible"] = (style & WS_VISIBLE) != 0;
  });
}

void SeededWindows::setCloaked(HWND hwnd, bool cloaked) {
  update(hwnd, [&](json& w) { w["cloaked"] = cloaked; });
}

void SeededWindows::setShowCmd(HWND hwnd, UINT showCmd) {
  // The window moves as the state takes it (from and back to its normal rectangle).
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  WINDOWINFO info{};
  info.cbSize = sizeof info;
  const bool known = GetWindowPlacement(hwnd, &wp) && GetWindowInfo(hwnd, &info);
  const RECT normal = wp.rcNormalPosition;
  const RECT maximized = known ? w32::detail::MaximizedRect(normal, info.dwStyle, info.dwExStyle) : normal;
  update(hwnd, [&](json& w) {
    const DWORD old = w.value("style", DWORD{0});
    DWORD s = old & ~(WS_MINIMIZE | WS_MAXIMIZE);
    if (showCmd == SW_SHOWMINIMIZED) s |= WS_MINIMIZE;
    if (showCmd == SW_SHOWMAXIMIZED) s |= WS_MAXIMIZE;
    w["style"] = s;
    if (!known || w.value("parent", std::uintptr_t{0}) != 0 || s == old) return;
    w["normal"] = JsonOf(normal);
    w["rect"] = JsonOf((s & WS_MINIMIZE) ? w32::detail::IconicRect() : (s & WS_MAXIMIZE) ? maximized : normal);
    // As ShowWindow: minimized from maximized it restores maximized, other states forget that.
    json& p = w["placement"];
    if (!p.is_object()) p = json{{"flags", 0u}, {"min", json::array({-1, -1})}, {"max", json::array({-1, -1})}};
    const UINT flags = p.value("flags", UINT{0}) & ~static_cast<UINT>(WPF_RESTORETOMAXIMIZED);
    p["flags"] = ((s & WS_MINIMIZE) && (old & WS_MAXIMIZE)) ? (flags | WPF_RESTORETOMAXIMIZED) : flags;
  });
}

void SeededWindows::setHung(HWND hwnd, bool hung) {
  update(hwnd, [&](json& w) { w["hung"] = hung; });
}

void SeededWindows::setReplyDelay(HWND hwnd, std::chrono::milliseconds delay) {
  update(hwnd, [&](json& w) { w["replyDelayMs"] = delay.count(); });
}

void SeededWindows::setLanding(HWND hwnd, const Landing& landing) {
  update(hwnd, [&](json& w) {
    if (landing.dx == 0 && landing.dy == 0 && !landing.ignored)
      w.erase("landing");
    else
      w["landing"] = json{{"dx", landing.dx}, {"dy", landing.dy}, {"ignored", landing.ignored}};
  });
}

void SeededWindows::toTop(HWND hwnd) {
  wi::WindowTable().Update([&](json& t) {
    auto& ws = t["windows"];
    for (auto it = ws.begin(); it != ws.end(); ++it)
      if (it->value("hwnd", std::uintptr_t{0}) == V(hwnd)) {
        json e = *it;
        ws.erase(it);
        ws.insert(ws.begin(), e);
        return;
      }
  });
}

void SeededWindows::destroy(HWND hwnd) {
  std::vector<std::uintptr_t> gone;
  wi::WindowTable().Update([&](json& t) {
    json kept = json::array();
    for (auto& w : t.value("windows", json::array()))
      if (w.value("hwnd", std::uintptr_t{0}) != V(hwnd) && w.value("parent", std::uintptr_t{0}) != V(hwnd))
        kept.push_back(w);
      else
        gone.push_back(w.value("hwnd", std::uintptr_t{0}));
    t["windows"] = kept;
    if (t.value("foreground", std::uintptr_t{0}) == V(hwnd)) t["foreground"] = 0;
  });
  for (auto h : gone) detail::RemoveWindowContent(reinterpret_cast<HWND>(h));
}

void SeededWindows::setCursor(POINT pt) {
  wi::WindowTable().Update([&](json& t) { t["cursor"] = json::array({pt.x, pt.y}); });
}

void SeededWindows::answer(HWND hwnd, UINT message, const Answer& a) {
  update(hwnd, [&](json& w) {
    json row{{"result", a.result}, {"none", a.none}};
    if (a.delay) row["delayMs"] = a.delay->count();
    w["answers"][wi::AnswerKey(message, a.wParam)] = row;
  });
}

void SeededWindows::clearAnswer(HWND hwnd, UINT message, std::optional<WPARAM> wParam) {
  update(hwnd, [&](json& w) {
    if (w.contains("answers")) w["answers"].erase(wi::AnswerKey(message, wParam));
  });
}

std::vector<SeededMessage> SeededWindows::messages(HWND hwnd) {
  std::vector<SeededMessage> out;
  for (const auto& m : wi::SeededMessages(V(hwnd))) out.push_back({m.message, m.wParam, m.lParam, m.posted, m.thread});
  return out;
}

void SeededWindows::clearMessages() { wi::ClearSeededMessages(); }

}  // namespace w32::ctl
