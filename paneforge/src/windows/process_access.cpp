#include "windows/process_access.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/token.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr std::int64_t kTimeToLiveSeconds = 600;
constexpr std::int64_t kPruneAgeSeconds = 2 * kTimeToLiveSeconds;
constexpr int kPruneVisits = 5;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}

bool CanOpenLimited(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return false;
  CloseHandle(process);
  return true;
}

}  // namespace

DWORD GetTokenIntegrityLevel(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return 0;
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
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return level;
}

int GetProcessIntegrityLevel(DWORD ownProcessId, DWORD processId) {
  DWORD own = GetTokenIntegrityLevel(ownProcessId);
  if (own == 0 && ownProcessId != 0) {
    vlog::trace("Warning: Could not determine integrity level for process {}, {}", ownProcessId,
                  FormatNativeError(GetLastError()));
    return -1;
  }
  DWORD target = GetTokenIntegrityLevel(processId);
  if (target != 0 || processId == 0) return (target != 0 && own < target) ? 1 : 0;
  vlog::trace("Warning: Could not determine integrity level for process {}, {}", processId,
                FormatNativeError(GetLastError()));
  // Not even a limited query: a protected process, more privileged than we are.
  return CanOpenLimited(processId) ? -1 : 1;
}

ElevationState IsCurrentProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    vlog::error("[IsCurrentProcessElevated] Failed to open current process token. {}",
                  FormatNativeError(GetLastError()));
    return {};
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    vlog::error("[IsCurrentProcessElevated] Failed to get token information. {}", FormatNativeError(error));
    return {};
  }
  return {elevation.TokenIsElevated != 0, true};
}

std::size_t ProcessAccessCache::Fnv1a::operator()(DWORD id) const {
  std::uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    h ^= (id >> (8 * i)) & 0xFF;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

ProcessAccessCache::ProcessAccessCache(Checker checker) : checker_(std::move(checker)), entries_(8) {
  entries_.max_load_factor(1.0f);
}

std::int64_t ProcessAccessCache::Now() { return NowSeconds(); }

ProcessAccessCache::Result ProcessAccessCache::Query(DWORD ownProcessId, DWORD processId, std::int64_t now) {
  auto it = entries_.find(processId);
  if (it != entries_.end() && now - it->second.stampSeconds < kTimeToLiveSeconds) return {it->second.result, true, false};
  int answer = checker_ ? checker_(ownProcessId, processId) : -1;
  if (answer == -1) return {false, false, true};
  entries_[processId] = Entry{now, answer == 1};
  Prune(now);
  return {answer == 1, true, true};
}

void ProcessAccessCache::Prune(std::int64_t now) {
  // At most five entries from the start of the iteration order, going round at most once.
  const std::size_t visits = std::min<std::size_t>(kPruneVisits, entries_.size());
  auto it = entries_.begin();
  for (std::size_t i = 0; i < visits && it != entries_.end(); ++i) {
    if (now - it->second.stampSeconds >= kPruneAgeSeconds)
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace paneforge
