// Client side of `\\.\<device>` handles. A request travels over the device socket as
// {u32 code, u32 input length, u32 output size, input bytes}; the reply is
// {i32 NTSTATUS, u64 information, the first `information` output bytes}.
#include "w32/device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/access_internal.h"
#include "internal/device_internal.h"
#include "w32/errors.h"
#include "w32/sim/handles.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {
namespace sim {

namespace {

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

std::mutex g_endpointMutex;
std::map<std::u16string, sim::DeviceHandler>& Endpoints() {
  static auto* m = new std::map<std::u16string, sim::DeviceHandler>();
  return *m;
}

class LocalDevice final : public KernelObject {
 public:
  explicit LocalDevice(sim::DeviceHandler h) : handler_(std::move(h)) {}
  const char* Kind() const override { return "Device"; }
  BOOL Control(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) override {
    std::vector<std::uint8_t> input(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + (in ? inLen : 0));
    sim::DeviceReply r;
    try {
      r = handler_(code, input, outLen);
    } catch (...) {
      r.status = static_cast<NTSTATUS>(0xC00000E5u);
    }
    return Finish(r.status, r.information, r.output.data(), out, outLen, returned);
  }

 private:
  sim::DeviceHandler handler_;
};

class SocketDevice final : public KernelObject {
 public:
  explicit SocketDevice(int fd) : fd_(fd) {}
  ~SocketDevice() override { close(fd_); }
  const char* Kind() const override { return "Device"; }
  BOOL Control(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) override {
    std::lock_guard lk(mutex_);
    std::vector<std::uint8_t> frame(12 + (in ? inLen : 0));
    std::uint32_t head[3] = {code, in ? inLen : 0, outLen};
    std::memcpy(frame.data(), head, 12);
    if (in && inLen) std::memcpy(frame.data() + 12, in, inLen);
    if (!SendAll(fd_, frame.data(), frame.size())) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    std::uint8_t rh[12];
    if (!RecvAll(fd_, rh, 12)) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    NTSTATUS status;
    std::uint64_t info;
    std::memcpy(&status, rh, 4);
    std::memcpy(&info, rh + 4, 8);
    if (info > outLen) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    std::vector<std::uint8_t> bytes(info);
    if (info && !RecvAll(fd_, bytes.data(), info)) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    return Finish(status, info, bytes.data(), out, outLen, returned);
  }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace

BOOL Finish(NTSTATUS status, std::uint64_t info, const std::uint8_t* data, void* out, DWORD outLen, DWORD* returned) {
  DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(info, outLen));
  if (n && out && data) std::memcpy(out, data, n);
  if (returned) *returned = NT_SUCCESS(status) ? n : 0;
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool SendAll(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  while (n) {
    ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n) {
    ssize_t k = recv(fd, b, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

std::filesystem::path DeviceSocketPath(std::u16string_view name) {
  return Root() / "device" / ToUtf8(Lower(std::u16string(name)));
}

void RegisterEndpoint(const std::u16string& name, sim::DeviceHandler handler) {
  std::lock_guard lk(g_endpointMutex);
  Endpoints()[Lower(name)] = std::move(handler);
}
void UnregisterEndpoint(const std::u16string& name) {
  std::lock_guard lk(g_endpointMutex);
  Endpoints().erase(Lower(name));
}

std::shared_ptr<KernelObject> OpenDevice(std::u16string_view fullName, DWORD, DWORD& lastError) {
  std::u16string_view name = fullName;
  if (name.rfind(u"\\\\.\\", 0) == 0) name.remove_prefix(4);
  if (name.empty()) {
    lastError = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  {
    std::lock_guard lk(g_endpointMutex);
    auto it = Endpoints().find(Lower(std::u16string(name)));
    if (it != Endpoints().end()) {
      lastError = ERROR_SUCCESS;
      return std::make_shared<LocalDevice>(it->second);
    }
  }
  auto path = DeviceSocketPath(name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    lastError = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lastError = ERROR_TOO_MANY_OPEN_FILES;
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    lastError = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // The device's descriptor admits the system and interactive users at medium integrity or above.
  if (!access::CurrentProcessMayUseDisplayObjects()) {
    close(fd);
    lastError = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  lastError = ERROR_SUCCESS;
  return std::make_shared<SocketDevice>(fd);
}

}  // namespace sim

BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     OVERLAPPED* overlapped) {
  if (overlapped) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  auto obj = sim::LookupHandle(hDevice);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((inSize && !in) || (outSize && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return obj->Control(code, in, inSize, out, outSize, returned);
}

}  // namespace w32
