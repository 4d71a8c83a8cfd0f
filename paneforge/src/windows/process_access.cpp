#include "windows/process_access.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/text.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/token.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr std::int64_t kValidSeconds = 600;
constexpr std::int64_t kStaleSeconds = 1200;
constexpr int kSweepBatch = 5;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch()).count();
}

// The last sub-authority of the token's integrity label; 0 when any step fails.
DWORD IntegrityLevelOf(DWORD processId, DWORD* error) {
  *error = 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) {
    *error = GetLastError();
    return 0;
  }
  HANDLE token = nullptr;
  DWORD level = 0;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<BYTE> buffer(std::max<DWORD>(size, sizeof(TOKEN_MANDATORY_LABEL)));
    if (size && GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
      auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data());
      UCHAR* count = GetSidSubAuthorityCount(label->Label.Sid);
      if (count && *count > 0) level = *GetSidSubAuthority(label->Label.Sid, static_cast<DWORD>(*count - 1));
    } else {
      *error = GetLastError();
    }
    CloseHandle(token);
  } else {
    *error = GetLastError();
  }
  CloseHandle(process);
  return level;
}

bool CanOpenLimited(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return false;
  CloseHandle(process);
  return true;
}

}  // namespace

int IsProcessHigherIntegrity(DWORD ownProcessId, DWORD processId) {
  DWORD error = 0;
  DWORD own = IntegrityLevelOf(ownProcessId, &error);
  if (own == 0 && ownProcessId != 0) {
    spdlog::error("Warning: Could not determine integrity level for process {}, {}", ownProcessId,
                  FormatNativeError(error));
    return -1;
  }
  DWORD target = processId ? IntegrityLevelOf(processId, &error) : 0;
  if (target != 0 || processId == 0) return (target != 0 && target > own) ? 1 : 0;
  spdlog::error("Warning: Could not determine integrity level for process {}, {}", processId,
                FormatNativeError(error));
  return CanOpenLimited(processId) ? -1 : 1;
}

std::optional<bool> IsCurrentProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    spdlog::error("[IsCurrentProcessElevated] Failed to open current process token. {}",
                  FormatNativeError(GetLastError()));
    return std::nullopt;
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    spdlog::error("[IsCurrentProcessElevated] Failed to get token information. {}", FormatNativeError(error));
    return std::nullopt;
  }
  return elevation.TokenIsElevated != 0;
}

ProcessAccessCache::Result ProcessAccessCache::Query(DWORD ownProcessId, DWORD processId) {
  std::int64_t now = NowSeconds();
  for (const auto& e : entries_)
    if (e.processId == processId && now - e.storedAt < kValidSeconds) return {e.answer, true, false};
  int answer = checker_ ? checker_(ownProcessId, processId) : -1;
  if (answer < 0) return {false, false, true};
  bool replaced = false;
  for (auto& e : entries_) {
    if (e.processId == processId) {
      e.answer = answer == 1;
      e.storedAt = now;
      replaced = true;
      break;
    }
  }
  if (!replaced) entries_.push_back({processId, answer == 1, now});
  Sweep(now);
  return {answer == 1, true, true};
}

void ProcessAccessCache::Sweep(std::int64_t now) {
  // At most five entries from the front, going round at most once.
  int looked = 0;
  for (auto it = entries_.begin(); it != entries_.end() && looked < kSweepBatch; ++looked) {
    if (now - it->storedAt > kStaleSeconds)
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace paneforge
