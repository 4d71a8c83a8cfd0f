// Layout snapshots of the stand-in desktop and the two layout documents: their bytes, the
// read-back, the documents that are refused, and the atomic replace.
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_state/windows_state_restorer.h"
#include "testsupport/full_disk.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/ctl/display.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/window.h"

namespace paneforge {
namespace {

namespace fs = std::filesystem;
namespace ctl = w32::ctl;
using w32::RECT;
using WSR = WindowsStateRestorer;

class LayoutDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::Reset();
    ctl::display::SeedLaptop();
    fs::create_directories(Native(WSR::GetVirelithLayoutFilePath()).parent_path());
    app = ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  }
  void TearDown() override {
    ctl::Inject::clear();
    ctl::PseudoProcesses::end(app);
    ctl::display::Reset();
  }
  static fs::path Native(const std::u16string& path) { return fs::path(w32::NativePath(path)); }
  static std::string Bytes(const std::u16string& path) {
    std::ifstream in(Native(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::u16string& path, const std::string& text) {
    std::ofstream(Native(path), std::ios::binary) << text;
  }
  w32::HWND Seed(std::u16string title, RECT rect, w32::DWORD exStyle = 0, w32::UINT showCmd = w32::SW_SHOWNORMAL) {
    ctl::SeededWindow w;
    w.className = u"AppWindowClass";
    w.title = std::move(title);
    w.rect = rect;
    w.exStyle = exStyle;
    w.showCmd = showCmd;
    return ctl::SeededWindows::seed(app, w);
  }
  static const WindowInfo* Find(const DesktopLayout& layout, w32::HWND h) {
    for (const auto& w : layout.windowInfos)
      if (w.hwnd == h) return &w;
    return nullptr;
  }
  // A small valid document; `edit` breaks one part of it.
  static nlohmann::json ValidDocument() {
    DesktopLayout layout;
    MonitorInfo m;
    m.deviceID = "MONITOR\\LNX0000\\{x}\\0001";
    m.monitorRect = RECT{0, 0, 2880, 1800};
    m.isVirelithVD = true;
    layout.monitorInfos.push_back(m);
    WindowInfo w;
    w.hwnd = reinterpret_cast<w32::HWND>(0x1234);
    w.title = u"t";
    w.monitorIndex = 0;
    layout.windowInfos.push_back(w);
    return nlohmann::json::parse(SerializeLayoutDocument(LayoutToJson(layout)));
  }

  testsupport::ScopedSimRoot root;
  w32::DWORD app = 0;
};

// The snapshot looks a process's name up once and keeps it for that process's other windows:
// windows of two programs seeded in turn each carry their own program's name.
TEST_F(LayoutDocuments, EachWindowOfASnapshotCarriesItsOwnProcessName) {
  const w32::DWORD other = ctl::PseudoProcesses::start(u"C:\\Tools\\viewer.exe");
  const std::shared_ptr<void> ends(nullptr, [other](void*) { ctl::PseudoProcesses::end(other); });
  std::vector<std::pair<w32::HWND, std::u16string>> seeded;
  for (int i = 0; i < 3; ++i) {
    seeded.emplace_back(Seed(u"App " + std::u16string(1, static_cast<char16_t>(u'0' + i)), {10, 10, 300, 200}), u"app.exe");
    ctl::SeededWindow w;
    w.className = u"ViewerClass";
    w.title = u"Viewer";
    w.rect = RECT{20, 20, 320, 220};
    seeded.emplace_back(ctl::SeededWindows::seed(other, w), u"viewer.exe");
  }
  const DesktopLayout layout = WSR::GetCurrentLayout(false, nullptr);
  for (const auto& [hwnd, name] : seeded) {
    const WindowInfo* w = Find(layout, hwnd);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->processName, name);
  }
}

TEST_F(LayoutDocuments, ASnapshotIsWrittenCompactInItsMemberOrderAndReadsBackTheSame) {
  const std::u16string title = u"Caf\u00e9 \u2615 \U0001F600";
  w32::HWND plain = Seed(title, {100, 100, 500, 400});
  w32::HWND minimized = Seed(u"Min", {0, 0, 10, 10}, 0, w32::SW_SHOWMINIMIZED);
  // Its restored rectangle lies on the laptop panel.
  ctl::SeededWindows::update(minimized, [](nlohmann::json& w) { w["normal"] = nlohmann::json::array({200, 150, 600, 450}); });

  DesktopLayout layout = WSR::GetCurrentLayout(false, nullptr);
  ASSERT_EQ(layout.monitorInfos.size(), 1u);
  const WindowInfo* p = Find(layout, plain);
  const WindowInfo* m = Find(layout, minimized);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(p->title, title);
  EXPECT_EQ(p->processName, u"app.exe");
  EXPECT_EQ(p->position, (RECT{100, 100, 500, 400}));
  EXPECT_EQ(p->monitorIndex, 0);
  EXPECT_EQ(p->style, w32::WS_OVERLAPPEDWINDOW | w32::WS_VISIBLE);
  EXPECT_EQ(m->placement.showCmd, static_cast<w32::UINT>(w32::SW_SHOWMINIMIZED));
  EXPECT_EQ(m->position, (RECT{200, 150, 600, 450}));
  EXPECT_EQ(m->monitorIndex, 0);

  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  ASSERT_TRUE(WSR::DumpLayoutToJsonFile(path, layout));
  const std::string bytes = Bytes(path);
  EXPECT_EQ(bytes.rfind("{\"virelithWindows\":true,\"monitorInfos\":[{\"deviceID\":", 0), 0u) << bytes.substr(0, 80);
  EXPECT_NE(bytes.back(), '\n');
  for (unsigned char c : bytes) ASSERT_LT(c, 0x80);
  EXPECT_NE(bytes.find("\"title\":\"Caf\\u00e9 \\u2615 \\ud83d\\ude00\""), std::string::npos);
  EXPECT_NE(bytes.find("\"placement\":{\"flags\":0,\"ptMaxPosition\":{\"x\":-1,\"y\":-1},\"ptMinPosition\":{\"x\":-1,\"y\":-1},"
                       "\"rcNormalPosition\":{\"bottom\":400,\"left\":100,\"right\":500,\"top\":100},\"showCmd\":1}"),
            std::string::npos);
  EXPECT_EQ(bytes.find("length"), std::string::npos);
  EXPECT_EQ(bytes.find("\"valid\""), std::string::npos);
  // A window object's members are in byte order of their keys.
  const std::vector<std::string> keys = {"\"className\"", "\"dpi\"",        "\"exStyle\"",     "\"hwnd\"",
                                         "\"monitorIndex\"", "\"pid\"",    "\"placement\"",   "\"position\"",
                                         "\"processName\"", "\"scaleFactor\"", "\"style\"",   "\"title\""};
  const std::size_t windows = bytes.find("\"windowInfos\":[");
  ASSERT_NE(windows, std::string::npos);
  std::size_t at = windows;
  for (const auto& k : keys) {
    std::size_t next = bytes.find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    at = next;
  }

  DesktopLayout back;
  back.virelithWindows = false;
  ASSERT_TRUE(WSR::TryReadLayoutFromJsonFile(path, back));
  EXPECT_TRUE(back.virelithWindows);
  ASSERT_EQ(back.windowInfos.size(), layout.windowInfos.size());
  const WindowInfo* pb = Find(back, plain);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->title, title);
  EXPECT_EQ(pb->position, p->position);
  EXPECT_EQ(pb->placement.rcNormalPosition, p->placement.rcNormalPosition);
  EXPECT_EQ(pb->placement.length, 0u);
  EXPECT_EQ(back.monitorInfos[0].deviceID, layout.monitorInfos[0].deviceID);
  EXPECT_EQ(back.monitorInfos[0].monitor, nullptr);
  EXPECT_TRUE(testsupport::TemporaryFilesIn(Native(path).parent_path()).empty());
}

// Below the top level every object of a document lists its members in byte order of their keys:
// the monitors, the windows, their rectangles, the placement and its points.
TEST_F(LayoutDocuments, EveryNestedObjectOfADocumentListsItsMembersInKeyOrder) {
  Seed(u"W", {100, 100, 500, 400});
  Seed(u"Min", {0, 0, 10, 10}, w32::WS_EX_TOOLWINDOW, w32::SW_SHOWMINIMIZED);
  const nlohmann::ordered_json document =
      nlohmann::ordered_json::parse(SerializeLayoutDocument(LayoutToJson(WSR::GetCurrentLayout(false, nullptr))));
  std::size_t objects = 0;
  std::function<void(const nlohmann::ordered_json&, const std::string&)> check = [&](const nlohmann::ordered_json& j,
                                                                                      const std::string& where) {
    if (j.is_array()) {
      for (std::size_t i = 0; i < j.size(); ++i) check(j[i], where + "[" + std::to_string(i) + "]");
      return;
    }
    if (!j.is_object()) return;
    ++objects;
    std::string previous;
    for (const auto& [key, value] : j.items()) {
      EXPECT_LT(previous, key) << where;
      previous = key;
      check(value, where + "." + key);
    }
  };
  ASSERT_EQ(document["monitorInfos"].size(), 1u);
  ASSERT_EQ(document["windowInfos"].size(), 2u);
  check(document["monitorInfos"], "monitorInfos");
  check(document["windowInfos"], "windowInfos");
  // A monitor with two rectangles; a window, its placement with two points and a rectangle, its position.
  EXPECT_EQ(objects, 3u + 2u * 6u);
}

TEST_F(LayoutDocuments, AWindowOffTheListedMonitorsHasIndexMinusOneAndAnEmptyDesktopKeepsAllMembers) {
  w32::HWND h = Seed(u"W", {100, 100, 500, 400});
  WindowInfo info;
  ASSERT_TRUE(info.Initialize(h, {}));
  EXPECT_EQ(info.monitorIndex, -1);
  DesktopLayout layout;
  layout.windowInfos.push_back(info);
  EXPECT_NE(SerializeLayoutDocument(LayoutToJson(layout)).find("\"monitorIndex\":-1"), std::string::npos);

  ctl::SeededWindows::destroy(h);
  const std::u16string path = WSR::GetPreVirlithLayoutFilePath();
  ASSERT_TRUE(WSR::DumpLayoutToJsonFile(path, WSR::GetCurrentLayout(false, nullptr)));
  const std::string bytes = Bytes(path);
  EXPECT_EQ(bytes.rfind("{\"virelithWindows\":true,\"monitorInfos\":[", 0), 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 18), ",\"windowInfos\":[]}");
}

TEST_F(LayoutDocuments, TheSessionLayoutKeepsOnlyForwardableWindowsThePreSessionOneAll) {
  w32::HWND normal = Seed(u"Normal", {100, 100, 500, 400});
  w32::HWND tool = Seed(u"Tool", {100, 100, 200, 200}, w32::WS_EX_TOOLWINDOW);
  DesktopLayout all = WSR::GetCurrentLayout(false, nullptr);
  DesktopLayout forwardable = WSR::GetCurrentLayout(true, nullptr);
  EXPECT_NE(Find(all, normal), nullptr);
  EXPECT_NE(Find(all, tool), nullptr);
  EXPECT_NE(Find(forwardable, normal), nullptr);
  EXPECT_EQ(Find(forwardable, tool), nullptr);
  EXPECT_TRUE(all.virelithWindows);
  ctl::SeededWindows::show(normal, false);
  EXPECT_EQ(Find(WSR::GetCurrentLayout(false, nullptr), normal), nullptr);
}

// The forwardable snapshot judges every window by its own class, program and state, also when
// windows of one program and class come before and after windows the lists or the state refuse.
TEST_F(LayoutDocuments, TheForwardableSnapshotJudgesEachWindowByItsOwnClassProgramAndState) {
  const w32::DWORD search = ctl::PseudoProcesses::start(u"C:\\Windows\\SearchHost.exe");
  const std::shared_ptr<void> ends(nullptr, [search](void*) { ctl::PseudoProcesses::end(search); });
  const RECT screen = WSR::GetMonitorInfos().at(0).monitorRect;
  struct Case {
    const char* name;
    w32::DWORD pid;
    const char16_t* className;
    w32::DWORD exStyle;
    RECT rect;
    bool cloaked;
    bool kept;
  };
  const RECT small{100, 100, 500, 400};
  const Case cases[] = {
      {"plain", app, u"AppWindowClass", 0, small, false, true},
      {"shell class", app, u"OSKMainClass", 0, small, false, false},
      {"plain after a shell class", app, u"AppWindowClass", 0, small, false, true},
      {"shell program, same class", search, u"AppWindowClass", 0, small, false, false},
      {"plain after a shell program", app, u"AppWindowClass", 0, small, false, true},
      {"tool window", app, u"AppWindowClass", w32::WS_EX_TOOLWINDOW, small, false, false},
      {"full-screen tool window", app, u"AppWindowClass", w32::WS_EX_TOOLWINDOW, screen, false, true},
      {"cloaked", app, u"AppWindowClass", 0, small, true, false},
      {"shell class again", app, u"OSKMainClass", 0, small, false, false},
      {"last plain", app, u"AppWindowClass", 0, small, false, true},
  };
  std::vector<w32::HWND> seeded;
  for (const auto& c : cases) {
    ctl::SeededWindow w;
    w.className = c.className;
    w.title = u"Window";
    w.rect = c.rect;
    w.exStyle = c.exStyle;
    w.cloaked = c.cloaked;
    seeded.push_back(ctl::SeededWindows::seed(c.pid, w));
  }
  const DesktopLayout all = WSR::GetCurrentLayout(false, nullptr);
  const DesktopLayout forwardable = WSR::GetCurrentLayout(true, nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(Find(all, seeded[i]), nullptr);
    EXPECT_EQ(Find(forwardable, seeded[i]) != nullptr, cases[i].kept);
  }
}

TEST_F(LayoutDocuments, ABrokenDocumentIsRefusedWholeAndTheRecordStaysAsItWas) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
  };
  const std::vector<Case> cases = {
      {"a window without exStyle", [](nlohmann::json& d) { d["windowInfos"][0].erase("exStyle"); }},
      {"monitorInfos not an array", [](nlohmann::json& d) { d["monitorInfos"] = nlohmann::json::object(); }},
      {"without virelithWindows", [](nlohmann::json& d) { d.erase("virelithWindows"); }},
      {"virelithWindows a number", [](nlohmann::json& d) { d["virelithWindows"] = 1; }},
      {"dpiX 1e300", [](nlohmann::json& d) { d["monitorInfos"][0]["dpiX"] = 1e300; }},
      {"monitorIndex beyond int32", [](nlohmann::json& d) { d["windowInfos"][0]["monitorIndex"] = 4294967296LL; }},
      {"a negative pid", [](nlohmann::json& d) { d["windowInfos"][0]["pid"] = -1; }},
      {"scaleFactor beyond float", [](nlohmann::json& d) { d["windowInfos"][0]["scaleFactor"] = 1e39; }},
      {"a title that is a number", [](nlohmann::json& d) { d["windowInfos"][0]["title"] = 5; }},
      {"a placement without its rectangle", [](nlohmann::json& d) { d["windowInfos"][0]["placement"].erase("rcNormalPosition"); }},
  };
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc = ValidDocument();
    c.edit(doc);
    Write(path, doc.dump());
    DesktopLayout record;
    record.virelithWindows = false;
    record.monitorInfos.resize(3);
    testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
    EXPECT_FALSE(WSR::TryReadLayoutFromJsonFile(path, record));
    EXPECT_FALSE(record.virelithWindows);
    EXPECT_EQ(record.monitorInfos.size(), 3u);
    EXPECT_EQ(log.countSubstring("Failed to restore the layout: "), 1u) << log.dump();
  }
  // The untouched document reads, with its member order ignored.
  nlohmann::json doc = ValidDocument();
  Write(path, doc.dump());
  DesktopLayout record;
  ASSERT_TRUE(WSR::TryReadLayoutFromJsonFile(path, record));
  EXPECT_EQ(record.windowInfos.size(), 1u);
  EXPECT_EQ(record.monitorInfos[0].isVirelithVD, true);
}

// A rectangle is written in one form, its members in key order, and a stored one reads whatever
// order its members come in (as the converters wrote it: left, top, right, bottom) and a whole
// number written as a decimal; rewriting such a document gives the one form.
TEST_F(LayoutDocuments, StoredRectanglesReadInEveryMemberOrderAndAreWrittenInOneForm) {
  const std::string sorted = R"({"bottom":400,"left":100,"right":500,"top":50})";
  const std::vector<std::string> stored = {sorted, R"({"left":100,"top":50,"right":500,"bottom":400})",
                                           R"({"top":50,"right":500.0,"bottom":400,"left":100})"};
  const std::string document = SerializeLayoutDocument(LayoutToJson([] {
    DesktopLayout layout;
    MonitorInfo m;
    m.deviceID = "MONITOR\\LNX0000\\{x}\\0001";
    m.monitorRect = RECT{100, 50, 500, 400};
    m.workAreaRect = RECT{100, 50, 500, 400};
    layout.monitorInfos.push_back(m);
    WindowInfo w;
    w.title = u"t";
    w.position = RECT{100, 50, 500, 400};
    w.placement.rcNormalPosition = RECT{100, 50, 500, 400};
    layout.windowInfos.push_back(w);
    return layout;
  }()));
  std::size_t written = 0;
  for (std::size_t at = document.find(sorted); at != std::string::npos; at = document.find(sorted, at + 1)) ++written;
  ASSERT_EQ(written, 4u) << document;  // the monitor's two, the window's position and its placement's
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  for (const auto& form : stored) {
    SCOPED_TRACE(form);
    std::string text = document;
    for (std::size_t at = text.find(sorted); at != std::string::npos; at = text.find(sorted, at + form.size()))
      text.replace(at, sorted.size(), form);
    Write(path, text);
    DesktopLayout back;
    ASSERT_TRUE(WSR::TryReadLayoutFromJsonFile(path, back));
    ASSERT_EQ(back.monitorInfos.size(), 1u);
    ASSERT_EQ(back.windowInfos.size(), 1u);
    EXPECT_EQ(back.monitorInfos[0].monitorRect, (RECT{100, 50, 500, 400}));
    EXPECT_EQ(back.monitorInfos[0].workAreaRect, (RECT{100, 50, 500, 400}));
    EXPECT_EQ(back.windowInfos[0].position, (RECT{100, 50, 500, 400}));
    EXPECT_EQ(back.windowInfos[0].placement.rcNormalPosition, (RECT{100, 50, 500, 400}));
    ASSERT_TRUE(WSR::DumpLayoutToJsonFile(path, back));
    EXPECT_EQ(Bytes(path), document);
  }
}

TEST_F(LayoutDocuments, AnEmptyMissingOrMalformedFileReadsAsFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* line;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "Nothing to restore - The JSON is empty"},
      {"empty", std::string(), "Nothing to restore - The JSON is empty"},
      {"malformed", std::string("{\"virelithWindows\":"), "Failed to parse JSON and/or restore the layout: JSON is invalid"},
      {"held open by another program", std::string("{\"virelithWindows\":true,\"monitorInfos\":[],\"windowInfos\":[]}"),
       "Nothing to restore - The JSON is empty"},
  };
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Native(path));
    if (c.content) Write(path, *c.content);
    const bool held = std::string(c.name) == "held open by another program";
    if (held) ctl::Files::markInUse(path);  // read through the platform's file calls, not past them
    testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
    DesktopLayout record;
    EXPECT_FALSE(WSR::LoadVirelithLayoutFromJsonFile(record));
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
    if (held) {
      EXPECT_TRUE(log.containsSubstring("Error opening file: "));
      ctl::Files::markInUse(path, false);
      EXPECT_TRUE(WSR::LoadVirelithLayoutFromJsonFile(record));
    }
  }
}

TEST_F(LayoutDocuments, AFailedReplaceKeepsTheOldDocumentAndLeavesNoTemporaryFile) {
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  Write(path, "{\"old\":1}");
  ctl::Files::failPath("rename", "VirelithLayout.json", w32::ERROR_ACCESS_DENIED);
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  EXPECT_FALSE(WSR::DumpLayoutToJsonFile(path, DesktopLayout{}));
  EXPECT_EQ(Bytes(path), "{\"old\":1}");
  EXPECT_TRUE(testsupport::TemporaryFilesIn(Native(path).parent_path()).empty());
  EXPECT_TRUE(log.contains("Failed to dump layout to " + HashForLog(WideToUtf8(path))));
  ctl::Inject::clear();
  EXPECT_TRUE(WSR::DumpLayoutToJsonFile(path, DesktopLayout{}));
  EXPECT_EQ(Bytes(path), "{\"virelithWindows\":true,\"monitorInfos\":[],\"windowInfos\":[]}");
}

// A dump cut short by a kill leaves its temporary file; the next dump of the document removes it.
TEST_F(LayoutDocuments, ADumpRemovesTheTemporaryFileOfAnInterruptedOne) {
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  const w32::DWORD killed = ctl::PseudoProcesses::start(u"C:\\Program Files\\Virelith\\Virelith.exe");
  ctl::PseudoProcesses::end(killed);
  const fs::path left = Native(path).parent_path() / ("VirelithLayout.json." + std::to_string(killed) + "-4.tmp");
  std::ofstream(left, std::ios::binary) << "{\"virelithWindows\":tr";
  EXPECT_TRUE(WSR::DumpLayoutToJsonFile(path, DesktopLayout{}));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(testsupport::TemporaryFilesIn(Native(path).parent_path()).empty());
}

TEST_F(LayoutDocuments, AFullDiskKeepsBothPreviousDocuments) {
  Seed(u"W", {100, 100, 500, 400});
  for (const std::u16string& path : {WSR::GetVirelithLayoutFilePath(), WSR::GetPreVirlithLayoutFilePath()}) {
    SCOPED_TRACE(WideToUtf8(path));
    Write(path, "{\"old\":1}");
    {
      testsupport::ScopedFullDisk disk(WideToUtf8(GetDataFolder()), 20);
      EXPECT_FALSE(WSR::DumpLayoutToJsonFile(path, WSR::GetCurrentLayout(false, nullptr)));
      EXPECT_EQ(Bytes(path), "{\"old\":1}");
      EXPECT_TRUE(testsupport::TemporaryFilesIn(Native(path).parent_path()).empty());
    }
    ASSERT_TRUE(WSR::DumpLayoutToJsonFile(path, WSR::GetCurrentLayout(false, nullptr)));
    DesktopLayout back;
    ASSERT_TRUE(WSR::TryReadLayoutFromJsonFile(path, back));
    EXPECT_FALSE(back.windowInfos.empty());
  }
}

TEST_F(LayoutDocuments, LogLinesHashThePathUnlessPlainTextLogsAreOn) {
  const std::u16string path = WSR::GetVirelithLayoutFilePath();
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  ASSERT_TRUE(WSR::DumpLayoutToJsonFile(path, DesktopLayout{}));
  EXPECT_TRUE(log.containsSubstring("DumpLayoutToJsonFile. file: HASHED:0x"));
  EXPECT_FALSE(log.containsSubstring("VirelithLayout.json"));
  SetPlainTextLogs(true);
  ASSERT_TRUE(WSR::DumpLayoutToJsonFile(path, DesktopLayout{}));
  SetPlainTextLogs(false);
  EXPECT_TRUE(log.contains("Layout dumped successfully to " + WideToUtf8(path)));
}

}  // namespace
}  // namespace paneforge
