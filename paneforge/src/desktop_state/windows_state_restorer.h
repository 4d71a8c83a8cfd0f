// Snapshots of the desktop's windows and monitors, the two layout documents written from them
// ("VirelithLayout.json" for the session's own windows, "PreVirlithLayout.json" for the desktop
// before the session), the restore of a stored layout by nearest match with its verification, and
// the external layout helper WindowRestore.exe.
//
// The engine, its exports and the cleanup tool call the static functions of WindowsStateRestorer:
//   PFSavePreVirelithLayout   DumpLayoutToJsonFile(GetPreVirlithLayoutFilePath(), GetCurrentLayout(false, nullptr))
//   periodic dump             DumpLayoutToJsonFile(GetVirelithLayoutFilePath(), GetCurrentLayout(true, nullptr))
//   session start             RestoreVirelithLayout(manager, log), VerifyVirelithLayout()
//   PFSaveLayoutState, PFSRestoreLayoutState   RunWindowRestore(save, productPath, json, log)
//   PFSIsPreviousLayoutStateSaved              LayoutRestoreJsonPath() exists
// Log lines hash titles and paths (HashForLog) unless plain-text logs are on; the documents keep
// the raw texts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "paneforge/desktop_layout.h"
#include "virelith/support/text.h"
#include "w32/types.h"
#include "windows/window_base.h"

namespace paneforge {

class Window;
class WindowManagerComponent;
struct DesktopLayout;
struct StoredTitles;
struct SnapshotProcesses;

// One window of a snapshot. It answers the same questions as a live window record, so the
// forwarding filter judges both alike.
struct WindowInfo : public WindowBase {
  w32::HWND hwnd = nullptr;
  std::uint32_t pid = 0;
  w32::WINDOWPLACEMENT placement{};
  std::uint32_t style = 0;
  std::uint32_t exStyle = 0;
  std::int32_t monitorIndex = -1;  // into the snapshot's monitors; -1 when not among them
  std::int32_t dpi = 0;
  float scaleFactor = 1.0f;
  w32::RECT position{};  // the window rectangle, or the normal rectangle of a minimized window
  std::u16string processName;
  std::u16string className;
  std::u16string title;
  bool valid = true;  // cleared for stored windows off the monitor being restored; never stored

  WindowInfo() = default;
  WindowInfo(const WindowInfo&) = default;
  WindowInfo& operator=(const WindowInfo&) = default;
  // Declared, as the copies are: a snapshot's list moves its records instead of copying their texts.
  WindowInfo(WindowInfo&&) noexcept = default;
  WindowInfo& operator=(WindowInfo&&) noexcept = default;
  ~WindowInfo() override = default;

  std::u16string GetTitle() override { return title; }
  const std::u16string& GetWindowClass() override { return className; }
  const std::u16string& GetProcessName() override { return processName; }
  std::uint32_t GetProcessId() override { return pid; }
  std::uint32_t GetStyle() override { return style; }
  std::uint32_t GetExStyle() override { return exStyle; }
  // Live: false while cloaked, true when full screen, else true without WS_EX_TOOLWINDOW.
  bool IsAltTabWindow() override;
  bool IsDesktop() override { return false; }
  bool IsVisible() override { return true; }

  // From a live window handle; false when it is gone or its placement or monitor cannot be read.
  // With processes, a process's name is looked up once and kept there for the next windows.
  bool Initialize(w32::HWND window, const std::vector<MonitorInfo>& monitors, SnapshotProcesses* processes = nullptr);
  // From a tracked window; false for an empty pointer or an unreadable placement.
  bool Initialize(const std::shared_ptr<Window>& window, const std::vector<MonitorInfo>& monitors);

  // The most similar valid stored window: the same handle at once, else of the same process the
  // highest score (class 25, style 5, title up to 30), the earliest of equal scores.
  bool FindNearestMatch(const DesktopLayout& stored, WindowInfo& match) const;
  // How close a stored window is to this one: the largest value for the same handle, -1 for
  // another process, else class 25 + style 5 + title up to 30.
  std::int32_t MatchScore(const WindowInfo& stored) const;
  // The same choice, with the stored titles prepared once for a whole pass; `matchScore` gets
  // the chosen window's MatchScore.
  bool FindNearestMatch(const DesktopLayout& stored, const StoredTitles& titles, WindowInfo& match,
                        std::int32_t* matchScore = nullptr) const;
};

struct DesktopLayout {
  bool virelithWindows = true;
  std::vector<MonitorInfo> monitorInfos;
  std::vector<WindowInfo> windowInfos;
};

// The document form: top-level members "virelithWindows", "monitorInfos", "windowInfos" in that
// order, nested members sorted, the placement without its length.
nlohmann::ordered_json LayoutToJson(const DesktopLayout& layout);
// Throws the JSON library's errors for a missing member, a wrong type or a number out of its
// field's range, and std::runtime_error for text that is not UTF-8.
DesktopLayout LayoutFromJson(const nlohmann::json& document);
// The compact ASCII text the documents hold (every non-ASCII character as \u escapes).
std::string SerializeLayoutDocument(const nlohmann::ordered_json& document);

// 0..100 of the title term of the match score.
std::int32_t TitleSimilarityScore(const std::u16string& a, const std::u16string& b);

// A stored layout's valid windows prepared for many nearest-match queries: the first of each
// handle, and per process its windows in order with their titles' hashes, so the equal titles that
// most windows keep are found by one look-up. A process's titles also get, once enough queries ask
// for it, a filter of their runs of `kRunFilterUnits` units, which bounds how long a run any of them
// shares with a title, and of each title's own runs; candidates that could not pass the best so far
// are then passed over without reading their titles, and a long run is sought in a candidate only
// where the current title's runs it must hold are. Not for use from two threads at once (the
// filter is made on first use, the current title's index and runs are kept in it).
struct StoredTitles {
  explicit StoredTitles(const DesktopLayout& stored);
  ~StoredTitles();
  StoredTitles(const StoredTitles&) = delete;
  StoredTitles& operator=(const StoredTitles&) = delete;

  static constexpr std::size_t kRunFilterUnits = 8;
  struct RunFilter;
  // What a candidate's score reads, so a scan of a process's windows reads one array.
  struct Entry {
    std::uint32_t index = 0;  // in the stored layout's windowInfos
    std::uint32_t length = 0;
    std::size_t hash = 0;
    std::uint32_t classId = 0;  // the class's place in the process's classes
    std::uint32_t style = 0;
  };
  struct Process {
    std::vector<Entry> entries;  // in stored order
    std::unordered_map<std::u16string, std::uint32_t> classIds;
    std::unordered_multimap<std::size_t, std::uint32_t> byHash;  // title hash -> entry position
    // The entries of each class and style in order, and for each the place in them of the next
    // of another title length (their count for none).
    struct Group {
      std::vector<std::uint32_t> positions, nextOtherLength;
    };
    static std::uint64_t GroupKey(std::uint32_t classId, std::uint32_t style) {
      return std::uint64_t{classId} << 32 | style;
    }
    std::unordered_map<std::uint64_t, Group> groups;
    mutable std::uint32_t boundQueries = 0;
    mutable std::unique_ptr<RunFilter> runs;
  };
  std::unordered_map<std::uintptr_t, std::uint32_t> firstByHandle;
  std::unordered_map<std::u16string, Process> processes;
  // Per length of the shorter title, the shortest common run that adds each number of title
  // points 0..30 (-1 where none does); made as lengths come up.
  using RunsForPoints = std::array<std::int32_t, 31>;
  const RunsForPoints& RunsFor(std::size_t shorter) const;
  mutable std::unordered_map<std::size_t, RunsForPoints> runsByShorter;
  // The index of the title being matched, rebuilt in place for each title that needs one.
  mutable SubstringIndex index;
};

enum class NoMatchAction : std::int32_t { Ignore = 0, MoveToCenter = 1 };

// One restore pass, shared read-only by its restore threads.
struct RestoreContext {
  DesktopLayout storedLayout;
  DesktopLayout currentLayout;
  std::int32_t vdMonitorIndex = -1;
  bool minimizeAll = false;
  bool clearRestoreToMaximized = false;
  NoMatchAction noMatchAction = NoMatchAction::Ignore;
  bool logNearestMatch = false;
};

struct NearestMatchResult {
  // Stored window handle → the current windows that chose it, the closest first (by their score
  // against that stored window; equal scores in snapshot order).
  std::unordered_map<std::uintptr_t, std::vector<WindowInfo>> matches;
  std::vector<WindowInfo> unmatched;
  void DebugToLog(const DesktopLayout& stored) const;
};

enum ComparisonFlag : std::uint32_t {
  NoStoredWindow = 0x1,
  MonitorChanged = 0x2,
  MonitorPropertyChanged = 0x4,
  ShowCmdDiffers = 0x8,
  PositionDiffers = 0x10,
  PlacementFlagsDiffer = 0x20,
  PlacementPositionDiffers = 0x40,
  PlacementMinPositionDiffers = 0x80,
  PlacementMaxPositionDiffers = 0x100,
};

struct ComparisonResult {
  std::uint32_t flags = 0;
  MonitorInfo storedMonitor;
  MonitorInfo currentMonitor;
  WindowInfo storedWindow;
  WindowInfo currentWindow;
  // Relative to the top-left corner of the window's monitor.
  w32::RECT storedPosition{};
  w32::RECT currentPosition{};
  w32::RECT storedNormalPosition{};
  w32::RECT currentNormalPosition{};
};

using ComparisonHandler = std::function<void(const ComparisonResult&)>;

// One window's restore, run by its own owned thread.
struct RestoreTask {
  WindowInfo current;
  std::optional<WindowInfo> stored;
  std::int32_t offset = 0;
  std::shared_ptr<const RestoreContext> context;
  std::shared_ptr<std::atomic<std::int32_t>> counter;

  bool RestoreWindow() const;
  bool PlaceWindowAtMonitorCenter() const;
};

class WindowsStateRestorer {
 public:
  // --- Snapshot and documents ---
  // The monitors of the desktop, in enumeration order (also GetMonitorInfos()).
  static std::vector<MonitorInfo> GetMonitorInfos();
  // A snapshot of the desktop: its visible top-level windows by EnumWindows, optionally only those
  // the forwarding filter takes (logs "GetWindowsInfo").
  static std::vector<WindowInfo> GetDesktopWindowInfos(const std::vector<MonitorInfo>& monitors, bool onlyForwardable);
  // The windows the window manager tracks, optionally only the forwardable ones (logs
  // "GetWindowManagerWindowsInfos").
  static std::vector<WindowInfo> GetTrackedWindowInfos(std::vector<MonitorInfo> monitors, bool onlyForwardable,
                                                       WindowManagerComponent* manager);
  static DesktopLayout GetCurrentLayout(bool onlyForwardable, WindowManagerComponent* manager);
  static std::u16string GetVirelithLayoutFilePath();
  static std::u16string GetPreVirlithLayoutFilePath();
  static bool DumpLayoutToJsonFile(const std::u16string& path, const DesktopLayout& layout);
  // Through the one state-file writer (WriteTextFile): a failure leaves the old document whole.
  static bool WriteJsonFileAtomically(const nlohmann::ordered_json& value, const std::u16string& path);
  static bool TryReadFromJsonFile(const std::u16string& path, nlohmann::json& value);
  // Leaves `layout` untouched unless the whole document decodes.
  static bool TryReadLayoutFromJsonFile(const std::u16string& path, DesktopLayout& layout);
  static bool LoadVirelithLayoutFromJsonFile(DesktopLayout& layout);
  static std::int32_t FindMonitorIndexByHandle(const std::vector<MonitorInfo>& monitors, w32::HMONITOR monitor);
  static std::int32_t FindMonitorIndexByDeviceId(const DesktopLayout& layout, const std::string& deviceId);
  // The monitor at `index`, or an empty record (empty deviceID) for an index out of range.
  static MonitorInfo MonitorAt(const DesktopLayout& layout, std::int32_t index);

  // --- Restore and verification ---
  static bool RestoreVirelithLayout(WindowManagerComponent* manager, bool logNearestMatch);
  static bool RestoreInitialVirelithLayout(WindowManagerComponent* manager);
  static bool VerifyVirelithLayout();
  static bool RestoreWindowsByNearestMatch(const RestoreContext& context);
  static bool RestoreWindowsByMovingToCenter(const RestoreContext& context);
  // Marks the stored windows' `valid` flags for the current layout's monitor at `monitorIndex`.
  static NearestMatchResult ComputeNearestMatches(const DesktopLayout& current, DesktopLayout& stored,
                                                  std::int32_t monitorIndex);
  // Counts the thread in first; a thread that cannot be started counts itself out again.
  static void RestoreWindowAsync(const WindowInfo& current, const std::optional<WindowInfo>& stored,
                                 std::int32_t offset, std::shared_ptr<const RestoreContext> context,
                                 std::shared_ptr<std::atomic<std::int32_t>> counter);
  static bool RestoreWindowPlacement(w32::HWND hwnd, const w32::WINDOWPLACEMENT& placement, w32::RECT target,
                                     std::int32_t offset, bool setPosition);
  // At most 150 sleeps of 100 ms; false when threads are still running then.
  static bool WaitForRestoreThreads(const std::shared_ptr<std::atomic<std::int32_t>>& counter);
  static bool CompareLayouts(DesktopLayout stored, DesktopLayout current, std::int32_t monitorIndex,
                             const ComparisonHandler& handler);
  static void CompareWindowPlacement(ComparisonResult& result, const ComparisonHandler& handler);
  static void LogComparisonResult(const ComparisonResult& result);

  // --- The pre-session desktop (the client's save, the cleanup tool's restore) ---
  // Writes "PreVirlithLayout.json" once: a usable document from before (an earlier call of the
  // session, a client restarted mid-session) holds the desktop before the session and stays until
  // the cleanup's restore deletes it.
  static bool SavePreVirelithLayout();
  // Puts every window of "PreVirlithLayout.json" that still exists back (matched by its handle),
  // centres windows left off every monitor on the laptop monitor unless all come back minimized,
  // then deletes the document. False when it cannot be read or the window threads ran out of time.
  static bool RestorePreVirelithLayout(bool minimizeAll);
  static bool RestoreWindowsByExactHwnds(const RestoreContext& context);
  static void VerifyAndRecenterOffscreenWindows(const RestoreContext& context);
  // True also when there was no file.
  static bool DeleteJsonFile(const std::u16string& path);

  // --- External layout helper ---
  // Starts "<product folder>\<stem>_Data\StreamingAssets\WindowRestore.exe" with "save" or
  // "restore", waits at most 10 s; false when it cannot be found or started, or did not end in time.
  static bool RunWindowRestore(bool save, const std::u16string& productPath, const std::u16string& jsonPath,
                               const std::u16string& logPath);
  // The helper's own files in the data folder.
  static std::u16string LayoutRestoreJsonPath();
  static std::u16string WindowRestoreLogPath();
};

}  // namespace paneforge
