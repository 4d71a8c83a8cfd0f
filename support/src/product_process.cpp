// Finding the running client among the processes: name rule first, then only processes of the
// caller's session and user at medium integrity or above (a look-alike elsewhere is skipped).
#include <spdlog/spdlog.h>

#include <functional>
#include <vector>

#include "virelith/support/process.h"
#include "virelith/support/product_process.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/token.h"

using namespace w32;

namespace paneforge {

bool IsProductProcessName(std::u16string_view exeFile) {
  const std::u16string upper = Upcase(exeFile);
  return upper.find(u"VIRELITH-") != std::u16string::npos || upper == u"VIRELITH.EXE";
}

namespace {


struct Identity {
  DWORD session = 0;
  std::vector<BYTE> userSid;
  DWORD integrity = 0;
};

std::optional<Identity> IdentityOf(DWORD processId) {
  Identity id;
  if (!ProcessIdToSessionId(processId, &id.session)) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return std::nullopt;
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  CloseHandle(process);
  if (!opened) return std::nullopt;

  bool ok = false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    const auto* tu = reinterpret_cast<const TOKEN_USER*>(user.data());
    const DWORD sidLength = GetLengthSid(tu->User.Sid);
    const auto* sid = static_cast<const BYTE*>(tu->User.Sid);
    id.userSid.assign(sid, sid + sidLength);
    size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<BYTE> label(size);
    if (size > 0 && GetTokenInformation(token, TokenIntegrityLevel, label.data(), size, &size)) {
      const auto* ml = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data());
      const UCHAR count = *GetSidSubAuthorityCount(ml->Label.Sid);
      if (count > 0) {
        id.integrity = *GetSidSubAuthority(ml->Label.Sid, count - 1u);
        ok = true;
      }
    }
  }
  CloseHandle(token);
  if (!ok) return std::nullopt;
  return id;
}

// The first process whose name matches and whose identity `wanted` accepts; `wanted` is asked
// for the reference identity only once a name matched (nullopt: nothing can be trusted).
PROCESSENTRY32W FindMatching(const std::function<std::optional<Identity>()>& wanted) {
  PROCESSENTRY32W found{};
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) return found;
  std::optional<Identity> self;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    std::size_t length = 0;
    while (length < MAX_PATH && entry.szExeFile[length] != u'\0') ++length;
    if (!IsProductProcessName(std::u16string_view(entry.szExeFile, length))) continue;
    if (!self) {
      self = wanted();
      if (!self) break;  // without the reference identity nothing can be trusted
    }
    const auto other = IdentityOf(entry.th32ProcessID);
    if (!other || other->session != self->session || other->userSid != self->userSid ||
        other->integrity < SECURITY_MANDATORY_MEDIUM_RID)
      continue;
    found = entry;
    break;
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

PROCESSENTRY32W FindProductProcess() {
  return FindMatching([] { return IdentityOf(GetCurrentProcessId()); });
}

PROCESSENTRY32W FindProductProcessFor(DWORD session, const std::vector<BYTE>& userSid) {
  return FindMatching([&]() -> std::optional<Identity> {
    Identity id;
    id.session = session;
    id.userSid = userSid;
    return id;
  });
}

std::optional<std::u16string> FindProductExecutablePath() {
  const PROCESSENTRY32W process = FindProductProcess();
  if (process.th32ProcessID == 0) return std::nullopt;
  std::u16string path = GetProcessImagePath(process.th32ProcessID);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace paneforge
