// Windows' own three- and four-finger touchpad gesture settings with their backup file.
#pragma once

#include <string>

namespace paneforge {

// The data folder's "touchpadGestureSettings.json".
std::u16string GetTouchpadBackupPath();
// A setting's "Value" as text (at most 255 code units; empty counts as a failure).
bool GetSettingValue(const std::u16string& id, std::u16string& out);
bool SetSettingValue(const std::u16string& id, const std::u16string& value);

// Backs the four settings up (a usable backup's values stay) and sets each to "Nothing"; true
// when all four read "Nothing" afterwards, false without any change when the backup cannot be
// written. Of the values it saved, the backup keeps only those of settings it changed.
bool SuppressTouchpadGestures();
// Writes the backed-up values back; true when at least one was restored.
bool RestoreTouchpadGestures(bool removeBackup);

}  // namespace paneforge
