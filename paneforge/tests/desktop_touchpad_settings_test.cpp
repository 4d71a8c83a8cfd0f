// What a suppression of Windows' touchpad gestures leaves in its backup when some of its changes
// do not take, with room on the disk and without, and what a later restore then puts back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "paneforge/touchpad_settings.h"
#include "testsupport/full_disk.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/sim/proc.h"
#include "w32/winrt.h"

namespace pf = paneforge;
using w32::ctl::TouchpadSettings;

namespace {

const std::string kThreeSlide = "SystemSettings_Input_Touch_ThreeFingerSlideEnabled";
const std::string kFourSlide = "SystemSettings_Input_Touch_FourFingerSlideEnabled";
const std::string kThreeTap = "SystemSettings_Input_Touch_ThreeFingerTapEnabled";
const std::string kFourTap = "SystemSettings_Input_Touch_FourFingerTapEnabled";
const std::vector<std::string> kAll = {kThreeSlide, kFourSlide, kThreeTap, kFourTap};
// The seeded values, as the user has them.
const std::map<std::string, std::string> kUser = {
    {kThreeSlide, "SwitchApps"}, {kFourSlide, "SwitchDesktops"}, {kThreeTap, "Search"}, {kFourTap, "NotificationCenter"}};
const std::map<std::string, std::string> kBackupKey = {{kThreeSlide, "ThreeFingerSlideEnabled"},
                                                       {kFourSlide, "FourFingerSlideEnabled"},
                                                       {kThreeTap, "ThreeFingerTapEnabled"},
                                                       {kFourTap, "FourFingerTapEnabled"}};

class SuppressionBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(backupFile().parent_path());
    TouchpadSettings::install();
    TouchpadSettings::seedDefaults();
  }
  void TearDown() override { w32::ctl::Inject::clear(); }
  static std::filesystem::path backupFile() { return w32::NativePath(pf::GetTouchpadBackupPath()); }
  static std::string dataFolder() { return pf::WideToUtf8(pf::GetDataFolder()); }
  static void WriteBackup(const std::string& text) { std::ofstream(backupFile(), std::ios::binary) << text; }
  // The user's values and no backup, or `older` as a previous session's backup whose suppression
  // of the four-finger tap is still in effect.
  static void StartFrom(const std::optional<std::string>& older) {
    TouchpadSettings::seedDefaults();
    std::filesystem::remove(backupFile());
    if (!older) return;
    WriteBackup(*older);
    TouchpadSettings::set(kFourTap, "Nothing");
  }
  static std::optional<std::string> Backup() {
    if (!std::filesystem::exists(backupFile())) return std::nullopt;
    std::ifstream in(backupFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Read(const std::string& id) {
    auto v = TouchpadSettings::value(id);
    return v && v->is_string() ? v->get<std::string>() : "<none>";
  }
  // The set call of `id` answers `code` and leaves the value as it is.
  static void FailSet(const std::string& id, w32::DWORD code = static_cast<w32::DWORD>(w32::E_FAIL)) {
    w32::ctl::Inject::arm({"ISettingItem::SetValue", code, w32::ctl::ArgEquals(0, id), w32::ctl::Occurrence::next(1)});
  }
  // The values a backup holding the user's values of `ids` has.
  static nlohmann::json UsersOf(const std::vector<std::string>& ids) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& id : ids) j[kBackupKey.at(id)] = kUser.at(id);
    return j;
  }

  // What a suppression answered, or that it threw.
  enum class Outcome { kFalse, kTrue, kThrew, kLost };
  friend void PrintTo(Outcome o, std::ostream* os) {
    static const char* const names[] = {"false", "true", "threw", "child lost"};
    *os << names[static_cast<int>(o)];
  }
  // Runs the suppression in a child process every write of which (the stand-in's own documents
  // included) fails with EFBIG past `cut` bytes.
  static Outcome SuppressWithWritesCutAt(rlim_t cut) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Known to the machine before its writes are cut, as a process the machine started is.
      w32::sim::SelfRecord();
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{cut, cut};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      try {
        ::_exit(pf::SuppressTouchpadGestures() ? 1 : 0);
      } catch (...) {
        ::_exit(2);
      }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 2)
      return Outcome::kLost;
    return static_cast<Outcome>(WEXITSTATUS(status));
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs;
};

}  // namespace

// A suppression keeps in its backup exactly the values of the settings it changed, and the backup
// it wrote goes when it changed none; where the disk has no room to shrink the backup, the changes
// go back instead, and a change that cannot go back keeps the whole backup. An older backup is
// never removed.
TEST_F(SuppressionBackup, HoldsExactlyWhatTheSuppressionChanged) {
  const std::string older = R"({"FourFingerTapEnabled": "Old"})";
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // set calls that answer E_FAIL
    std::vector<std::string> ignored;  // set calls that answer S_OK and change nothing
    std::vector<std::string> stuck;    // their second set call (a put-back) fails
    std::uint64_t room;                // bytes the data folder takes; 0 for no limit
    bool olderBackup;                  // a previous session's backup, its suppression still in effect
    std::optional<nlohmann::json> after;
    std::vector<std::string> suppressed;  // settings reading "Nothing" afterwards; the rest the user's
  };
  const Case cases[] = {
      {"every change fails, writes cut at 200 bytes", kAll, {}, {}, 200, false, std::nullopt, {}},
      {"every change fails", kAll, {}, {}, 0, false, std::nullopt, {}},
      {"one change fails", {kThreeTap}, {}, {}, 0, false, UsersOf({kThreeSlide, kFourSlide, kFourTap}),
       {kThreeSlide, kFourSlide, kFourTap}},
      {"one change fails, no room to shrink the backup: the others are put back", {kThreeTap}, {}, {}, 200, false,
       std::nullopt, {}},
      {"one change fails, no room, and one put-back fails: the backup stays whole", {kThreeTap}, {}, {kFourSlide}, 200,
       false, UsersOf(kAll), {kFourSlide}},
      {"a set call that answers success but changes nothing", {}, {kFourSlide}, {}, 0, false,
       UsersOf({kThreeSlide, kThreeTap, kFourTap}), {kThreeSlide, kThreeTap, kFourTap}},
      {"every set call answers success and changes nothing, writes cut at 200 bytes", {}, kAll, {}, 200, false,
       std::nullopt, {}},
      {"one change fails and the others change nothing, writes cut at 200 bytes", {kThreeTap},
       {kThreeSlide, kFourSlide, kFourTap}, {}, 200, false, std::nullopt, {}},
      {"an older backup stays as it was", kAll, {}, {}, 0, true, std::nullopt, {kFourTap}},
      {"an older backup stays, writes cut at 200 bytes", kAll, {}, {}, 200, true, std::nullopt, {kFourTap}},
      {"an older backup gains only what changed", {kThreeSlide, kThreeTap}, {}, {}, 0, true,
       nlohmann::json{{"FourFingerTapEnabled", "Old"}, {"FourFingerSlideEnabled", "SwitchDesktops"}},
       {kFourSlide, kFourTap}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFrom(c.olderBackup ? std::optional<std::string>(older) : std::nullopt);
    for (const auto& id : c.failing) FailSet(id);
    for (const auto& id : c.ignored) FailSet(id, 0);
    for (const auto& id : c.stuck)
      w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL), w32::ctl::ArgEquals(0, id),
                             w32::ctl::Occurrence::nth(2)});
    {
      std::optional<testsupport::ScopedFullDisk> disk;
      if (c.room) disk.emplace(dataFolder(), c.room);
      EXPECT_FALSE(pf::SuppressTouchpadGestures());
    }
    w32::ctl::Inject::clear();
    if (c.olderBackup && !c.after)
      EXPECT_EQ(Backup(), older);  // byte for byte
    else if (c.after)
      EXPECT_EQ(nlohmann::json::parse(Backup().value_or("null")), *c.after);
    else
      EXPECT_EQ(Backup(), std::nullopt);
    for (const auto& id : kAll) {
      const bool nothing = std::find(c.suppressed.begin(), c.suppressed.end(), id) != c.suppressed.end();
      EXPECT_EQ(Read(id), nothing ? "Nothing" : kUser.at(id)) << id;
    }
    EXPECT_TRUE(testsupport::TemporaryFilesIn(backupFile().parent_path()).empty());
  }
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to suppress FourFingerSlideEnabled: readback is "
                                     "\"SwitchDesktops\" (expected \"Nothing\")"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Put ThreeFingerSlideEnabled back to \"SwitchApps\""));
}

// After a suppression that changed only some settings the user changes one it left alone; the
// restore the cleanup tool runs puts back only what the suppression changed and leaves no backup.
// A setting that already read "Nothing" was never changed and stays as the user has it.
TEST_F(SuppressionBackup, TheRestoreAfterwardsPutsBackOnlyWhatWasChanged) {
  struct Case {
    const char* name;
    std::uint64_t room;
    std::vector<std::string> changed;  // what the suppression leaves suppressed
  };
  const Case cases[] = {
      {"with room", 0, {kThreeSlide, kFourSlide}},
      {"writes cut at 200 bytes", 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TouchpadSettings::seedDefaults();
    TouchpadSettings::set(kFourTap, "Nothing");  // the user's own choice
    std::filesystem::remove(backupFile());
    FailSet(kThreeTap);
    {
      std::optional<testsupport::ScopedFullDisk> disk;
      if (c.room) disk.emplace(dataFolder(), c.room);
      EXPECT_FALSE(pf::SuppressTouchpadGestures());
    }
    for (const auto& id : c.changed) EXPECT_EQ(Read(id), "Nothing") << id;
    TouchpadSettings::set(kThreeTap, "Custom");
    TouchpadSettings::set(kFourTap, "Custom4");
    EXPECT_TRUE(pf::RestoreTouchpadGestures(true));  // with no backup: nothing to restore
    EXPECT_EQ(Backup(), std::nullopt);
    EXPECT_EQ(Read(kThreeSlide), "SwitchApps");
    EXPECT_EQ(Read(kFourSlide), "SwitchDesktops");
    EXPECT_EQ(Read(kThreeTap), "Custom");
    EXPECT_EQ(Read(kFourTap), "Custom4");
  }
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] FourFingerTapEnabled is already \"Nothing\", not backed up"));

  // Every setting "Nothing" already: nothing to back up, and the suppression succeeds.
  for (const auto& id : kAll) TouchpadSettings::set(id, "Nothing");
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  EXPECT_EQ(Backup(), std::nullopt);
  EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
  for (const auto& id : kAll) EXPECT_EQ(Read(id), "Nothing") << id;
}

// Every write of the process cut at some size, the stand-in's own setting documents included, or
// the data folder full but for one page: a suppression that changed nothing leaves the files as
// they were before it, one that changed some keeps exactly those in its backup, and the restore
// afterwards (the user has meanwhile chosen another three-finger tap) puts back only what the
// suppression changed.
TEST_F(SuppressionBackup, WritesCutForTheWholeProcessLeaveNothingToPutBackWronglyLater) {
  const std::string older = R"({"FourFingerTapEnabled": "Old"})";
  struct Case {
    const char* name;
    rlim_t cut;          // bytes a write of the process may reach; 0 for no limit
    std::uint64_t room;  // bytes the data folder takes; 0 for no limit
    bool oneSetFails;    // the three-finger tap's set call answers E_FAIL
    bool olderBackup;    // a previous session's backup, its suppression still in effect
    bool succeeds;
    std::optional<nlohmann::json> after;  // nullopt: no backup, or the older one byte for byte
    std::vector<std::string> suppressed;  // settings reading "Nothing" afterwards
  };
  const std::vector<std::string> allButTap = {kThreeSlide, kFourSlide, kFourTap};
  const Case cases[] = {
      {"cut at 200 bytes: the backup fits, no setting can be stored", 200, 0, false, false, false, std::nullopt, {}},
      {"cut at 200 bytes, one set fails", 200, 0, true, false, false, std::nullopt, {}},
      {"cut at 200 bytes, an older backup", 200, 0, false, true, false, std::nullopt, {kFourTap}},
      {"cut at 16 bytes: no backup can be written", 16, 0, false, false, false, std::nullopt, {}},
      {"cut at 16 bytes, an older backup", 16, 0, false, true, false, std::nullopt, {kFourTap}},
      {"cut at 1,000 bytes", 1000, 0, false, false, true, UsersOf(kAll), kAll},
      {"cut at 1,000 bytes, one set fails", 1000, 0, true, false, false, UsersOf(allButTap), allButTap},
      {"cut at 1,000 bytes, an older backup", 1000, 0, false, true, true,
       nlohmann::json{{"FourFingerTapEnabled", "Old"},
                      {"ThreeFingerSlideEnabled", "SwitchApps"},
                      {"FourFingerSlideEnabled", "SwitchDesktops"},
                      {"ThreeFingerTapEnabled", "Search"}},
       kAll},
      {"cut at 6,000 bytes", 6000, 0, false, false, true, UsersOf(kAll), kAll},
      {"cut at 6,000 bytes, one set fails", 6000, 0, true, false, false, UsersOf(allButTap), allButTap},
      {"data folder full, one page free", 0, 4096, false, false, true, UsersOf(kAll), kAll},
      {"data folder full, one page free, one set fails", 0, 4096, true, false, false, UsersOf(allButTap), allButTap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFrom(c.olderBackup ? std::optional<std::string>(older) : std::nullopt);
    if (c.oneSetFails) FailSet(kThreeTap);
    {
      std::optional<testsupport::ScopedFullDisk> disk;
      if (c.room) disk.emplace(dataFolder(), c.room);
      const Outcome outcome = c.cut ? SuppressWithWritesCutAt(c.cut) : static_cast<Outcome>(pf::SuppressTouchpadGestures());
      EXPECT_EQ(outcome, c.succeeds ? Outcome::kTrue : Outcome::kFalse);
    }
    w32::ctl::Inject::clear();
    if (c.after)
      EXPECT_EQ(nlohmann::json::parse(Backup().value_or("null")), *c.after);
    else
      EXPECT_EQ(Backup(), c.olderBackup ? std::optional<std::string>(older) : std::nullopt);
    for (const auto& id : kAll) {
      const bool nothing = std::find(c.suppressed.begin(), c.suppressed.end(), id) != c.suppressed.end();
      EXPECT_EQ(Read(id), nothing ? "Nothing" : kUser.at(id)) << id;
    }
    EXPECT_TRUE(testsupport::TemporaryFilesIn(backupFile().parent_path()).empty());

    const bool tapLeftAlone = std::find(c.suppressed.begin(), c.suppressed.end(), kThreeTap) == c.suppressed.end();
    if (tapLeftAlone) TouchpadSettings::set(kThreeTap, "Custom");
    EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
    EXPECT_EQ(Backup(), std::nullopt);
    EXPECT_EQ(Read(kThreeSlide), kUser.at(kThreeSlide));
    EXPECT_EQ(Read(kFourSlide), kUser.at(kFourSlide));
    EXPECT_EQ(Read(kThreeTap), tapLeftAlone ? "Custom" : kUser.at(kThreeTap));
    EXPECT_EQ(Read(kFourTap), c.olderBackup ? "Old" : kUser.at(kFourTap));
  }
}
