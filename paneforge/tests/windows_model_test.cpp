#include <algorithm>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_factories.h"
#include "capture/capture_session.h"
#include "kernel/message_manager.h"
#include "kernel/plugin_state.h"
#include "stub_capture_session.h"
#include "testsupport/log_capture.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "thread_list.h"
#include "virelith/support/logging.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/window.h"
#include "windows/window.h"
#include "windows/window_filters.h"
#include "windows/window_helpers.h"
#include "desktop_state/window_layout_manager.h"
#include "windows/window_manager.h"

using namespace w32;
using namespace paneforge;
namespace cd = w32::ctl::display;
using w32::ctl::PseudoProcesses;
using w32::ctl::SeededWindow;
using w32::ctl::SeededWindows;

namespace {

// A message's entry in the journal's sequence.
std::string Msg(std::int32_t kind) { return "msg" + std::to_string(kind); }

// Records what the manager tells the client, and events, in one sequence.
struct Journal {
  std::mutex m;
  std::vector<Message> messages;
  std::vector<std::string> sequence;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    sequence.push_back(std::move(s));
  }
  // The manipulation thread sends too: readers take the lock.
  std::vector<Message> AllMessages() {
    std::lock_guard<std::mutex> g(m);
    return messages;
  }
  std::size_t SequenceSize() {
    std::lock_guard<std::mutex> g(m);
    return sequence.size();
  }
};

class FakeHost : public WindowManagerHost {
 public:
  explicit FakeHost(std::shared_ptr<Journal> j, RECT vd) : journal_(std::move(j)), vd_(vd) {}
  void Send(const Message& message) override {
    std::lock_guard<std::mutex> g(journal_->m);
    journal_->messages.push_back(message);
    journal_->sequence.push_back(Msg(message.kind));
  }
  VirtualDisplayInfo VirtualDisplay() override { return {vd_, true, 60}; }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  bool SetFocusedWindowId(std::int32_t) override { return false; }

 private:
  std::shared_ptr<Journal> journal_;
  RECT vd_;
};

SeededWindow App(std::u16string title, RECT r = {100, 100, 900, 700}) {
  SeededWindow w;
  w.className = u"AppWindowClass";
  w.title = std::move(title);
  w.rect = r;
  return w;
}

class WindowModel : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    cd::SeedLaptop();
    WindowManager::IdleCount() = 0;
    g_isMock = false;
    app = PseudoProcesses::start(u"C:\\Apps\\app.exe");
  }
  void TearDown() override {
    manager.reset();
    PseudoProcesses::end(app);
    for (DWORD p : extra) PseudoProcesses::end(p);
    cd::Reset();
    g_isMock = false;
  }
  WindowManager& Manager() {
    if (!manager) {
      manager = std::make_unique<WindowManager>(std::make_unique<FakeHost>(journal, RECT{0, 0, 1920, 1200}), false);
      manager->Initialize(u"", false, false, true);
      // These tests drive passes by hand, some on a stopped clock; the session-layout restore at
      // the second pass has tests of its own.
      if (auto* layout = manager->LayoutManager()) layout->Unsubscribe();
    }
    return *manager;
  }
  std::vector<Message> Messages(std::int32_t kind) {
    std::vector<Message> out;
    for (const auto& m : journal->AllMessages())
      if (m.kind == kind) out.push_back(m);
    return out;
  }
  std::vector<std::string> SequenceFor(std::int32_t id, std::size_t from) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(journal->m);
    std::size_t mi = 0;
    for (std::size_t i = 0; i < journal->sequence.size(); ++i) {
      const auto& s = journal->sequence[i];
      if (s.rfind("msg", 0) == 0) {
        const Message& m = journal->messages[mi++];
        if (i >= from && m.windowId == id) out.push_back(s);
      } else if (i >= from) {
        out.push_back(s);
      }
    }
    return out;
  }

  testsupport::ScopedSimRoot root;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::unique_ptr<WindowManager> manager;
  DWORD app = 0;
  std::vector<DWORD> extra;
};

TEST_F(WindowModel, IdsDesktopsAndOwnedWindowsComeInOrder) {
  const cd::Seeded external = cd::SeedExternalMonitor();
  HWND a = SeededWindows::seed(app, App(u"First"));
  SeededWindow owned = App(u"Owned dialog");
  owned.owner = a;
  HWND o = SeededWindows::seed(app, owned);
  HWND b = SeededWindows::seed(app, App(u"Second"));
  Manager().RunPass();

  auto desktops = Messages(PF_MSG_DESKTOP_ADDED);
  ASSERT_EQ(desktops.size(), 2u);
  std::vector<std::u16string> titles;
  for (const auto& d : desktops) titles.push_back(Manager().GetWindow(d.windowId)->GetTitle());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles[0].rfind(u"\\\\.\\DISPLAY", 0), 0u);
  EXPECT_NE(titles[0], titles[1]);
  EXPECT_EQ(desktops[0].value, reinterpret_cast<std::uintptr_t>(GetDesktopWindow()));

  auto added = Messages(PF_MSG_WINDOW_ADDED);
  ASSERT_EQ(added.size(), 3u);
  std::vector<std::int32_t> ids;
  for (const auto& m : journal->AllMessages())
    if (m.kind == PF_MSG_WINDOW_ADDED || m.kind == PF_MSG_DESKTOP_ADDED) ids.push_back(m.windowId);
  std::vector<std::int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  auto ownedWindow = Manager().GetWindowByHwnd(o);
  ASSERT_TRUE(ownedWindow);
  EXPECT_EQ(ownedWindow->Id(), 5) << "owned windows come after every unowned one";
  EXPECT_EQ(Manager().GetWindowByHwnd(b)->GetTitle(), u"Second");

  // A window that goes and comes back gets a new id.
  SeededWindows::show(b, false);
  Manager().RunPass();
  auto removed = Messages(PF_MSG_WINDOW_REMOVED);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].value, reinterpret_cast<std::uintptr_t>(b));
  SeededWindows::show(b, true);
  Manager().RunPass();
  EXPECT_EQ(Manager().GetWindowByHwnd(b)->Id(), 6);

  // One window going while another comes in the same pass: the list holds as many records as
  // before, and the one gone is still removed.
  SeededWindows::show(a, false);
  HWND c = SeededWindows::seed(app, App(u"Third"));
  Manager().RunPass();
  removed = Messages(PF_MSG_WINDOW_REMOVED);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1].value, reinterpret_cast<std::uintptr_t>(a));
  EXPECT_FALSE(Manager().GetWindowByHwnd(a));
  ASSERT_TRUE(Manager().GetWindowByHwnd(c));
  EXPECT_EQ(Manager().GetWindowByHwnd(c)->Id(), 7);

  // A monitor's desktop goes with it, and one plugged in again is a new desktop.
  const std::int32_t externalDesktop = desktops[1].windowId;
  const std::int32_t firstDesktop = desktops[0].windowId;
  ASSERT_TRUE(cd::RemoveMonitor(external.adapter, external.targetId));
  Manager().RunPass();
  removed = Messages(PF_MSG_WINDOW_REMOVED);
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_TRUE(removed[2].windowId == externalDesktop || removed[2].windowId == firstDesktop);
  const std::int32_t kept = removed[2].windowId == externalDesktop ? firstDesktop : externalDesktop;
  EXPECT_TRUE(Manager().GetWindow(kept));
  EXPECT_FALSE(Manager().GetWindow(removed[2].windowId));
  cd::SeedExternalMonitor();
  Manager().RunPass();
  desktops = Messages(PF_MSG_DESKTOP_ADDED);
  ASSERT_EQ(desktops.size(), 3u);
  EXPECT_EQ(desktops[2].windowId, 8);
  Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_DESKTOP_ADDED).size(), 3u) << "a known desktop is updated, not added again";
  EXPECT_EQ(Messages(PF_MSG_WINDOW_REMOVED).size(), 3u);
}

// Passes over many windows, owned and unowned mixed, while some go and others come: every
// window keeps its record from pass to pass, each one gone is removed once, each new one added
// once.
// The client may ask for the list as soon as the manager is published, while Initialize still runs:
// the passes begin once it has finished, as they read what it sets.
TEST_F(WindowModel, AListStartBeforeInitializeBeginsWhenInitializeEnds) {
  SeededWindows::seed(app, App(u"Early"));
  manager = std::make_unique<WindowManager>(std::make_unique<FakeHost>(journal, RECT{0, 0, 1920, 1200}), false);
  const std::set<DWORD> before = testsupport::ThreadsOfThisProcess();
  manager->StartWindowHandleListThread();
  EXPECT_EQ(testsupport::ThreadsOfThisProcess(), before) << "a list thread ran before Initialize";
  EXPECT_EQ(manager->PassCount(), 0);
  manager->Initialize(u"", false, false, true);
  EXPECT_TRUE(testsupport::Eventually([&] { return manager->PassCount() > 0; }));
  manager->Finalize();
}

TEST_F(WindowModel, RecordsFollowTheirWindowsThroughChurn) {
  std::vector<HWND> shown;  // what should be modelled now
  std::vector<HWND> owners;
  std::uint32_t next = 0;
  auto add = [&](bool ownedByEarlier) {
    SeededWindow w = App(u"W" + std::u16string(1, static_cast<char16_t>(u'A' + next++ % 26)));
    if (ownedByEarlier && !owners.empty()) w.owner = owners[next % owners.size()];
    HWND h = SeededWindows::seed(app, w);
    if (!w.owner) owners.push_back(h);
    shown.push_back(h);
  };
  for (int i = 0; i < 40; ++i) add(i % 3 == 2);
  Manager().RunPass();
  std::map<HWND, std::int32_t> ids;
  for (HWND h : shown) {
    auto w = Manager().GetWindowByHwnd(h);
    ASSERT_TRUE(w);
    ids[h] = w->Id();
  }
  std::size_t removedSoFar = Messages(PF_MSG_WINDOW_REMOVED).size();
  std::size_t addedSoFar = Messages(PF_MSG_WINDOW_ADDED).size();
  for (int round = 0; round < 6; ++round) {
    // Hide every fifth window from an offset that moves, and add a few, some owned.
    std::vector<HWND> hidden;
    for (std::size_t i = static_cast<std::size_t>(round) % 5; i < shown.size(); i += 5) hidden.push_back(shown[i]);
    for (HWND h : hidden) {
      SeededWindows::show(h, false);
      shown.erase(std::find(shown.begin(), shown.end(), h));
      ids.erase(h);
    }
    const std::size_t before = shown.size();
    for (int i = 0; i < 4; ++i) add(i % 2 == 1);
    Manager().RunPass();
    EXPECT_EQ(Messages(PF_MSG_WINDOW_REMOVED).size(), removedSoFar + hidden.size()) << "round " << round;
    EXPECT_EQ(Messages(PF_MSG_WINDOW_ADDED).size(), addedSoFar + 4) << "round " << round;
    removedSoFar += hidden.size();
    addedSoFar += 4;
    for (HWND h : hidden) EXPECT_FALSE(Manager().GetWindowByHwnd(h)) << "round " << round;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      auto w = Manager().GetWindowByHwnd(shown[i]);
      ASSERT_TRUE(w) << "round " << round;
      if (i < before) {
        EXPECT_EQ(w->Id(), ids[shown[i]]) << "a known window keeps its record";
      }
      ids[shown[i]] = w->Id();
    }
    Manager().RunPass();  // nothing changed: nothing added or removed
    EXPECT_EQ(Messages(PF_MSG_WINDOW_REMOVED).size(), removedSoFar);
    EXPECT_EQ(Messages(PF_MSG_WINDOW_ADDED).size(), addedSoFar);
  }
}

TEST_F(WindowModel, InitialEnumerationIsReportedOnce) {
  for (int i = 0; i < 6; ++i) SeededWindows::seed(app, App(u"W" + std::u16string(1, char16_t(u'0' + i))));
  testsupport::LogCapture logs;
  Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_INIT_ENUMERATION_DONE).size(), 1u);
  EXPECT_EQ(Messages(PF_MSG_INIT_ENUMERATION_DONE)[0].windowId, -1);
  EXPECT_FALSE(logs.linesContaining("JSON[Paneforge]{}").empty());
  for (int i = 0; i < 25; ++i) Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_INIT_ENUMERATION_DONE).size(), 1u);
}

TEST_F(WindowModel, FewWindowsWaitForTwentyIdlePasses) {
  SeededWindows::seed(app, App(u"Lonely"));
  Manager().RunPass();  // adds the window (and the desktop): not idle
  for (int i = 0; i < 20; ++i) Manager().RunPass();
  EXPECT_TRUE(Messages(PF_MSG_INIT_ENUMERATION_DONE).empty());
  Manager().RunPass();  // the 21st idle pass
  EXPECT_EQ(Messages(PF_MSG_INIT_ENUMERATION_DONE).size(), 1u);
}

TEST_F(WindowModel, SeveralChangesInOnePassComeInOrder) {
  HWND h = SeededWindows::seed(app, App(u"Changing"));
  Manager().RunPass();
  Manager().RunPass();  // first update: becomes forwardable (28)
  auto w = Manager().GetWindowByHwnd(h);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->IsForwardable());
  std::size_t from = journal->SequenceSize();
  SeededWindows::move(h, RECT{3000, 100, 3800, 700});
  SeededWindows::setStyle(h, WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MAXIMIZE, WS_EX_TOOLWINDOW);
  Manager().RunPass();
  EXPECT_EQ(SequenceFor(w->Id(), from),
            (std::vector<std::string>{Msg(PF_MSG_WINDOW_RECT_STATE_CHANGED), Msg(PF_MSG_WINDOW_IN_VD_CHANGED),
                                      Msg(PF_MSG_WINDOW_STYLE_FLAGS_CHANGED), Msg(PF_MSG_WINDOW_PROPERTIES_CHANGED),
                                      Msg(PF_MSG_WINDOW_SHOW_STATE_CHANGED),
                                      Msg(PF_MSG_WINDOW_IS_VIRELITH_DISPLAY_CHANGED)}));
}

TEST_F(WindowModel, RestoringFromMinimizedFiresTheEventFirst) {
  HWND h = SeededWindows::seed(app, App(u"Min"));
  Manager().RunPass();
  Manager().RunPass();
  auto w = Manager().GetWindowByHwnd(h);
  Manager().Event(WindowEvent::WindowShowStateChanged).Subscribe(this, [this](void*, const EventArgument&) {
    journal->Add("event");
  });
  SeededWindows::setShowCmd(h, SW_SHOWMINIMIZED);
  std::size_t from = journal->SequenceSize();
  Manager().RunPass();
  auto minimized = SequenceFor(w->Id(), from);
  EXPECT_EQ(std::count(minimized.begin(), minimized.end(), "event"), 0);
  EXPECT_NE(std::find(minimized.begin(), minimized.end(), Msg(PF_MSG_WINDOW_SHOW_STATE_CHANGED)), minimized.end());
  SeededWindows::setShowCmd(h, SW_SHOWNORMAL);
  from = journal->SequenceSize();
  Manager().RunPass();
  auto restored = SequenceFor(w->Id(), from);
  auto ev = std::find(restored.begin(), restored.end(), "event");
  auto msg = std::find(restored.begin(), restored.end(), Msg(PF_MSG_WINDOW_SHOW_STATE_CHANGED));
  ASSERT_NE(ev, restored.end());
  ASSERT_NE(msg, restored.end());
  EXPECT_LT(ev - restored.begin(), msg - restored.begin());
  Manager().Event(WindowEvent::WindowShowStateChanged).Unsubscribe(this);
}

TEST_F(WindowModel, HigherIntegrityProcessesAreNeverModelled) {
  w32::ctl::Clock::manual();
  // A medium engine reads an elevated token's level (querying up is allowed): the process is known to
  // be above it, reported once and never modelled.
  w32::sim::TokenState high;
  high.integrity = 0x3000;
  high.elevated = true;
  DWORD admin = PseudoProcesses::start(u"C:\\Windows\\System32\\taskmgr.exe", high);
  extra.push_back(admin);
  SeededWindows::seed(admin, App(u"Task Manager"));
  SeededWindows::seed(app, App(u"Plain"));
  Manager().RunPass();
  Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_WINDOW_ADDED).size(), 1u);
  EXPECT_EQ(Messages(PF_MSG_PROCESS_INACCESSIBLE).size(), 1u);

  // An elevated engine reads a system process's level: known, reported at most once per 600 s.
  manager.reset();
  journal = std::make_shared<Journal>();
  w32::sim::TokenState elevated;
  elevated.integrity = 0x3000;
  elevated.elevated = true;
  w32::ctl::Processes::setToken(GetCurrentProcessId(), elevated);
  w32::sim::TokenState system;
  system.user = w32::sim::kLocalSystemSid;
  system.integrity = 0x4000;
  system.session = 0;
  DWORD service = PseudoProcesses::start(u"C:\\Windows\\System32\\svc.exe", system);
  extra.push_back(service);
  SeededWindows::seed(service, App(u"Service window"));
  Manager().RunPass();
  Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_PROCESS_INACCESSIBLE).size(), 1u);
  w32::ctl::Clock::advance(std::chrono::seconds(599));
  Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_PROCESS_INACCESSIBLE).size(), 1u);
  w32::ctl::Clock::advance(std::chrono::seconds(2));
  Manager().RunPass();
  EXPECT_EQ(Messages(PF_MSG_PROCESS_INACCESSIBLE).size(), 2u);
  for (const auto& m : Messages(PF_MSG_WINDOW_ADDED))
    EXPECT_NE(Manager().GetWindow(m.windowId)->GetProcessId(), service);
  manager.reset();
  w32::ctl::Clock::real();
}

TEST_F(WindowModel, TitlesOfTheAllowedLengthOnly) {
  HWND ok = SeededWindows::seed(app, App(std::u16string(256, u'a')));
  HWND tooLong = SeededWindows::seed(app, App(std::u16string(257, u'b')));
  SeededWindow hung = App(u"Hung");
  hung.hung = true;
  HWND h = SeededWindows::seed(app, hung);
  EXPECT_EQ(GetWindowTextWithTimeout(ok).value_or(u"").size(), 256u);
  EXPECT_FALSE(GetWindowTextWithTimeout(tooLong).has_value());
  EXPECT_FALSE(GetWindowTextWithTimeout(h).has_value());
  EXPECT_FALSE(GetWindowTextWithTimeout(reinterpret_cast<HWND>(0x7777)).has_value());
}

TEST_F(WindowModel, EachPassRecordsTheTitleAsItIsNow) {
  // The update reads titles into a buffer it keeps: a shorter title after a longer one must not
  // carry the longer one's end, and a window that stops answering records no title.
  HWND h = SeededWindows::seed(app, App(u"A long first title"));
  Manager().RunPass();
  auto w = Manager().GetWindowByHwnd(h);
  ASSERT_TRUE(w);
  const std::u16string titles[] = {u"Short", u"", std::u16string(256, u'x'), u"A long first title", u"\u00e9t\u00e9"};
  for (const auto& t : titles) {
    SeededWindows::setTitle(h, t);
    Manager().RunPass();
    EXPECT_EQ(w->GetTitle(), t);
  }
  SeededWindows::setTitle(h, std::u16string(257, u'y'));
  Manager().RunPass();
  EXPECT_EQ(w->GetTitle(), u"") << "a title beyond the allowed length is no answer";
}

TEST_F(WindowModel, ASlowWindowGivesNoTitle) {
  w32::ctl::Clock::manual();
  SeededWindow slow = App(u"Slow");
  slow.replyDelay = std::chrono::milliseconds(150);
  HWND s = SeededWindows::seed(app, slow);
  SeededWindow quick = App(u"Quick");
  quick.replyDelay = std::chrono::milliseconds(50);
  HWND q = SeededWindows::seed(app, quick);
  auto slowTitle = std::async(std::launch::async, [&] { return GetWindowTextWithTimeout(s); });
  auto quickTitle = std::async(std::launch::async, [&] { return GetWindowTextWithTimeout(q); });
  // Step the clock whenever a title read waits on it, until both are answered (real guard 10 s).
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  while ((!ready(slowTitle) || !ready(quickTitle)) && std::chrono::steady_clock::now() < guard) {
    // Move time only while every unanswered reader waits on the clock, so none misses a step.
    std::size_t readers = (ready(slowTitle) ? 0 : 1) + (ready(quickTitle) ? 0 : 1);
    if (w32::ctl::Clock::waiters().size() >= readers)
      w32::ctl::Clock::advance(std::chrono::milliseconds(25));
    else
      std::this_thread::yield();
  }
  EXPECT_FALSE(slowTitle.get().has_value());
  EXPECT_EQ(quickTitle.get().value_or(u""), u"Quick");
  w32::ctl::Clock::real();
}

TEST_F(WindowModel, HelpersReadNamesAndPackages) {
  DWORD packaged = PseudoProcesses::start(u"C:\\Program Files\\WindowsApps\\Calc\\Calculator.exe", {},
                                          u"Microsoft.WindowsCalculator_8wekyb3d8bbwe");
  extra.push_back(packaged);
  HWND h = SeededWindows::seed(app, App(u"Named"));
  EXPECT_EQ(GetProcessNameFromId(app).value_or(u""), u"app.exe");
  EXPECT_EQ(GetWindowClassNameW(h).value_or(u""), u"AppWindowClass");
  EXPECT_EQ(GetWindowClassNameA(h).value_or(""), "AppWindowClass");
  EXPECT_TRUE(IsUWP(packaged));
  EXPECT_FALSE(IsUWP(app));
  DWORD gone = PseudoProcesses::start(u"C:\\gone.exe");
  PseudoProcesses::end(gone);
  EXPECT_FALSE(GetProcessNameFromId(gone).has_value());
  EXPECT_FALSE(IsUWP(gone));
}

// --- Filters ----------------------------------------------------------------------------------

struct FakeWindow : WindowBase {
  std::u16string title, cls, process;
  std::uint32_t pid = 4242;
  bool altTab = true, desktop = false, visible = true;
  std::u16string GetTitle() override { return title; }
  const std::u16string& GetWindowClass() override { return cls; }
  const std::u16string& GetProcessName() override { return process; }
  std::uint32_t GetProcessId() override { return pid; }
  std::uint32_t GetStyle() override { return 0; }
  std::uint32_t GetExStyle() override { return 0; }
  bool IsAltTabWindow() override { return altTab; }
  bool IsDesktop() override { return desktop; }
  bool IsVisible() override { return visible; }
};

// A record that keeps its class and process matches, as the live window records do.
struct KeepingFakeWindow : FakeWindow {
  std::atomic<std::uint8_t> kept{0};
  std::atomic<std::uint8_t>* FixedListMatches() override { return &kept; }
};

TEST(WindowFilters, ForwardingRules) {
  struct Case {
    const char* name;
    std::u16string title, cls, process;
    bool ownProcess, mock, altTab, forwarded;
  };
  const Case cases[] = {
      {"Unity title, mock off", u"Unity", u"C", u"u.exe", false, false, true, true},
      {"Unity title, mock on", u"Unity", u"C", u"u.exe", false, true, true, false},
      {"own-process UnityWndClass", u"Game", u"UnityWndClass", u"g.exe", true, false, true, false},
      {"other-process UnityWndClass", u"Game", u"UnityWndClass", u"g.exe", false, false, true, true},
      {"exactly Widgets", u"Widgets", u"C", u"w.exe", false, false, true, false},
      {"Widgets 2", u"Widgets 2", u"C", u"w.exe", false, false, true, true},
      {"WinForms without alt-tab", u"Form", u"WindowsForms10.Window.8.app", u"f.exe", false, false, false, true},
      {"plain tool window", u"Tool", u"C", u"t.exe", false, false, false, false},
      {"taskbar", u"", u"Shell_TrayWnd", u"explorer.exe", false, false, true, false},
      {"snipping tool by process", u"Snip", u"C", u"SnippingTool.exe", false, false, true, false},
  };
  for (const auto& c : cases) {
    auto plain = std::make_shared<FakeWindow>();
    auto keeping = std::make_shared<KeepingFakeWindow>();
    for (FakeWindow* w : {static_cast<FakeWindow*>(plain.get()), static_cast<FakeWindow*>(keeping.get())}) {
      w->title = c.title;
      w->cls = c.cls;
      w->process = c.process;
      w->altTab = c.altTab;
      w->pid = c.ownProcess ? GetCurrentProcessId() : 4242;
    }
    g_isMock = c.mock;
    EXPECT_EQ(IsWindowForwardable(plain), c.forwarded) << c.name;
    // Asked twice: the second answer comes from the kept matches.
    EXPECT_EQ(IsWindowForwardable(keeping), c.forwarded) << c.name;
    EXPECT_EQ(IsWindowForwardable(keeping), c.forwarded) << c.name << ", kept";
    EXPECT_EQ(IsWindowForwardable(*keeping, c.title, true, c.altTab), c.forwarded) << c.name << ", read state";
  }
  g_isMock = false;
  EXPECT_FALSE(IsWindowForwardable(nullptr));
}

TEST(WindowFilters, KeptMatchesLeaveTheTitleToEachTest) {
  auto w = std::make_shared<KeepingFakeWindow>();
  w->cls = u"C";
  w->process = u"w.exe";
  const std::u16string titles[] = {u"Notes", u"Widgets", u"Notes", u"Microsoft 365 Copilot Host", u""};
  const bool forwarded[] = {true, false, true, true, true};
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    w->title = titles[i];
    w->altTab = i != 3;  // only the inclusion list forwards a window that is not an alt-tab window
    EXPECT_EQ(IsWindowForwardable(w), forwarded[i]) << i;
  }
  // A title longer than any entry, which shares the length test's last bit with every such title.
  w->title = std::u16string(80, u'W');
  EXPECT_TRUE(IsWindowForwardable(w));
  EXPECT_FALSE(IsWindowForwardable(*w, w->title, false, true));
}

TEST(WindowFilters, SearchDirectives) {
  EXPECT_TRUE(MatchStrSearchDirective(u"abc", u"", StrSearchDirective::CONTAINS));
  EXPECT_TRUE(MatchStrSearchDirective(u"xabcx", u"abc", StrSearchDirective::CONTAINS));
  EXPECT_FALSE(MatchStrSearchDirective(u"ab", u"abc", StrSearchDirective::STARTS_WITH));
  EXPECT_TRUE(MatchStrSearchDirective(u"abcd", u"abc", StrSearchDirective::STARTS_WITH));
  EXPECT_TRUE(MatchStrSearchDirective(u"xabc", u"abc", StrSearchDirective::ENDS_WITH));
  EXPECT_FALSE(MatchStrSearchDirective(u"ABC", u"abc", StrSearchDirective::EQUALS));
  EXPECT_TRUE(MatchStrSearchDirective(u"", u"", StrSearchDirective::EQUALS));
  EXPECT_FALSE(MatchStrSearchDirective(u"abc", u"abc", StrSearchDirective::UNSPECIFIED));
  EXPECT_FALSE(MatchStrSearchDirective(u"abc", u"abc", StrSearchDirective::INVALID));
}

class TraceFilterFile : public ::testing::Test {
 protected:
  std::u16string Folder() { return sim::WindowsPathOf(dir.string()); }
  void Write(const std::string& text) { std::ofstream(dir / "rur_config.json") << text; }
  void SetUp() override { std::filesystem::create_directories(dir); }
  testsupport::ScopedSimRoot root;
  std::filesystem::path dir = w32::sim::Root() / "data";
};

TEST_F(TraceFilterFile, MissingEmptyAndInvalidFiles) {
  testsupport::LogCapture logs;
  TraceFilters f;
  LoadTraceFilters(f, u"");
  EXPECT_FALSE(logs.linesContaining("No application work directory provided. No window will be traced").empty());
  LoadTraceFilters(f, Folder());
  EXPECT_FALSE(logs.linesContaining("No window filters exist in HASHED:0x").empty()) << "the path is hashed";
  Write(R"({"traceFilters": []})");
  LoadTraceFilters(f, Folder());
  EXPECT_FALSE(logs.linesContaining("No filters provided. No window will be traced").empty());
  Write(R"({"traceFilters": [{"attrib": "TITLE", "scope": 3, "searchDirective": "CONTAINS", "filter": "x"}]})");
  LoadTraceFilters(f, Folder());
  EXPECT_FALSE(logs.linesContaining("Error parsing filters file: ").empty());
  EXPECT_TRUE(f.filters.empty());
  Write("not json");
  TraceFilters g;
  LoadTraceFilters(g, Folder());
  EXPECT_EQ(logs.linesContaining("Error parsing filters file: ").size(), 2u);
}

TEST_F(TraceFilterFile, FiltersAreCheckedOneByOne) {
  Write(R"({"traceFilters": [
    {"attrib": "TITLE", "searchDirective": "CONTAINS", "scope": "BOTH"},
    {"attrib": "CLASS_NAME", "filter": "Notepad", "scope": "PARENT"},
    {"attrib": "CLASS_NAME", "filter": "Notepad", "searchDirective": "EQUALS"},
    {"filter": "x", "scope": "BOTH", "searchDirective": "EQUALS"},
    {"attrib": "TITLE", "filter": "Report", "searchDirective": "STARTS_WITH", "scope": "CHILD"}
  ]})");
  testsupport::LogCapture logs;
  TraceFilters f;
  LoadTraceFilters(f, Folder());
  EXPECT_FALSE(logs.linesContaining("TITLE filter string cannot be empty. This filter will not be used").empty());
  EXPECT_FALSE(logs.linesContaining(". The attribute is set to a searchable field, but no action specified").empty());
  EXPECT_EQ(logs.linesContaining("Either the filter attribute or scope are not set").size(), 2u);
  EXPECT_FALSE(logs.linesContaining("No attribute provided. If you don't want to search on attribute add the field "
                                    "\"attrib\": \"NONE\"")
                   .empty());
  ASSERT_EQ(f.filters.size(), 1u);
  EXPECT_EQ(f.filters[0].scope, TraceScope::CHILD);
}

TEST_F(TraceFilterFile, NoneFiltersTraceParentsThenAll) {
  Write(R"({"traceFilters": [{"attrib": "NONE", "scope": "PARENT"}]})");
  TraceFilters parents;
  LoadTraceFilters(parents, Folder());
  EXPECT_TRUE(parents.traceAllParents);
  EXPECT_FALSE(parents.traceAll);
  Write(R"({"traceFilters": [{"attrib": "NONE", "scope": "PARENT"}, {"attrib": "NONE", "scope": "CHILD"},
                             {"attrib": "TITLE", "scope": "BOTH", "searchDirective": "EQUALS", "filter": "A"}]})");
  testsupport::LogCapture logs;
  TraceFilters all;
  LoadTraceFilters(all, Folder());
  EXPECT_TRUE(all.traceAll);
  EXPECT_TRUE(all.filters.empty()) << "the walk stops once everything is traced";
  EXPECT_FALSE(logs.linesContaining("Since all parent windows are already set to be traced marking all windows").empty());
}

// --- Window record and capture ---------------------------------------------------------------------

class FakeSession : public testsupport::StubCaptureSession {
 public:
  explicit FakeSession(std::string kind) : kind_(std::move(kind)) {}
  std::string TypeName() override { return kind_; }
  nlohmann::json ToJson() override { return {{"kind", kind_}}; }

 private:
  std::string kind_;
};

TEST_F(WindowModel, CreateCapturePicksTheSessionKind) {
  cd::AddAdapter({LUID{0xA100, 0}, "Virelith Virtual Display", "ROOT\\DISPLAY\\0000", 1});
  cd::MonitorSpec m;
  m.adapter = LUID{0xA100, 0};
  m.targetId = 0x101;
  m.edid = cd::MakeEdid("LNX0000", "IDD HDR");
  m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL;
  m.modes = {{2880, 1800, 60}};
  m.active = true;
  cd::AddMonitor(m);
  bool wgcWorks = true;
  auto& f = WindowCaptureFactories();
  f.vdFromMonitor = [](std::int32_t, HMONITOR, ID3D11Device*, std::int32_t) {
    return std::make_shared<FakeSession>("VD");
  };
  f.wgcFromMonitor = [](std::int32_t, HMONITOR, ID3D11Device*) { return std::make_shared<FakeSession>("WGC-monitor"); };
  f.wgcFromWindow = [&](std::int32_t, HWND, ID3D11Device*) -> std::shared_ptr<WindowCaptureSessionBase> {
    return wgcWorks ? std::make_shared<FakeSession>("WGC-window") : nullptr;
  };
  f.gdiFromWindow = [](std::int32_t, HWND, ID3D11Device*) { return std::make_shared<FakeSession>("GDI"); };
  HWND a = SeededWindows::seed(app, App(u"Captured"));
  HWND b = SeededWindows::seed(app, App(u"Fallback"));
  SeededWindow shadow = App(u"");
  shadow.className = u"SysShadow";
  HWND s = SeededWindows::seed(app, shadow);
  Manager().RunPass();
  auto* device = reinterpret_cast<ID3D11Device*>(0x1);
  testsupport::LogCapture logs;

  int vd = 0, monitor = 0;
  Manager().ForEachWindowCopy([&](const std::shared_ptr<Window>& w) {
    if (!w->IsDesktop()) return;
    ASSERT_TRUE(w->CreateCapture(device));
    std::string kind = w->ToJson()["captureSession"].value("kind", "");
    (kind == "VD" ? vd : monitor) += 1;
  });
  EXPECT_EQ(vd, 1);
  EXPECT_EQ(monitor, 1);
  EXPECT_TRUE(Manager().GetWindowByHwnd(a)->CreateCapture(device));
  EXPECT_EQ(Manager().GetWindowByHwnd(a)->ToJson()["captureSession"]["kind"], "WGC-window");
  wgcWorks = false;
  EXPECT_TRUE(Manager().GetWindowByHwnd(b)->CreateCapture(device));
  EXPECT_EQ(Manager().GetWindowByHwnd(b)->ToJson()["captureSession"]["kind"], "GDI");
  EXPECT_FALSE(logs.linesContaining("CreateCapture with WGC failed. Trying Win32 fallback.").empty());
  EXPECT_FALSE(Manager().GetWindowByHwnd(s)->CreateCapture(device)) << "SysShadow is never captured";
  EXPECT_FALSE(Manager().GetWindowByHwnd(a)->CreateCapture(nullptr));
  f = CaptureFactories{};
}

TEST_F(WindowModel, AddedWindowLogHashesTheTitle) {
  SeededWindows::seed(app, App(u"Secret title"));
  testsupport::LogCapture logs;
  Manager().RunPass();
  auto lines = logs.linesContaining("Added Window ");
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("Secret title"), std::string::npos) << l;
  auto json = Manager().WindowsToJson();
  bool found = false;
  for (const auto& w : json["windows"]) found |= w.value("title", "") == "Secret title";
  EXPECT_TRUE(found) << "the client's JSON keeps the raw title";
}

}  // namespace

namespace {

TEST_F(WindowModel, PointsAreClampedToTheVirtualDisplay) {
  HWND h = SeededWindows::seed(app, App(u"Target"));
  Manager().RunPass();
  auto w = Manager().GetWindowByHwnd(h);
  RECT r{100, 100, 900, 700};
  POINT p = w->RelativePointToScreenClampedToVD(r, 1.0f, 0.5f);
  EXPECT_EQ(p.x, 900) << "inside the display nothing is clamped";
  EXPECT_EQ(p.y, 400);
  p = w->RelativePointToScreenClampedToVD(RECT{1800, 1100, 2600, 1700}, 1.0f, 1.0f);
  EXPECT_EQ(p.x, 1919);
  EXPECT_EQ(p.y, 1199);
}

TEST_F(WindowModel, ChildrenOfChildScopedWindowsAreTraced) {
  HWND parentHandle = SeededWindows::seed(app, App(u"Report parent"));
  SeededWindow child = App(u"Popup");
  child.owner = parentHandle;
  child.style = WS_POPUP | WS_VISIBLE;
  HWND childHandle = SeededWindows::seed(app, child);
  Manager().RunPass();
  auto parent = Manager().GetWindowByHwnd(parentHandle);
  auto kid = Manager().GetWindowByHwnd(childHandle);
  ASSERT_TRUE(parent && kid);
  EXPECT_EQ(kid->ParentId(), parent->Id());
  TraceFilters filters;
  filters.filters.push_back({StrSearchDirective::STARTS_WITH, WindowAttributeFilter::TITLE, TraceScope::PARENT, u"Report"});
  EXPECT_TRUE(filters.ShouldTrace(nullptr, parent));
  EXPECT_EQ(parent->GetTraceScope(), TraceScope::PARENT);
  EXPECT_FALSE(filters.ShouldTrace(parent, kid)) << "a PARENT-scoped parent passes nothing on";
  parent->SetTraceScope(TraceScope::CHILD);
  EXPECT_TRUE(filters.ShouldTrace(parent, kid));
  EXPECT_EQ(kid->GetTraceScope(), TraceScope::CHILD);
  EXPECT_EQ(kid->ToJson()["matchScope"], "CHILD");
}

TEST_F(WindowModel, ForegroundForInputBringsTheWindowForward) {
  w32::ctl::Windows::liftForegroundLock();
  HWND a = SeededWindows::seed(app, App(u"Back"));
  HWND b = SeededWindows::seed(app, App(u"Front"));
  Manager().RunPass();
  w32::ctl::Windows::stealForeground(b);
  auto w = Manager().GetWindowByHwnd(a);
  EXPECT_TRUE(w->SetForegroundForInput(true));
  EXPECT_EQ(GetForegroundWindow(), a);
  EXPECT_EQ(::w32::GetWindow(a, GW_HWNDPREV), nullptr) << "brought to the top";
  EXPECT_FALSE(GetWindowLongPtrA(b, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(GetWindowLongPtrA(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(WindowManager::ClearForegroundAsTopMost());
  EXPECT_FALSE(GetWindowLongPtrA(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(WindowManager::ClearForegroundAsTopMost()) << "nothing remembered any more";
}

}  // namespace
