// Anonymous pipes (CreatePipe): Linux pipes whose inheritable ends can become a child's standard
// handles.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/process_local.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {

using namespace procimpl::local;

namespace {

// write() that answers EPIPE instead of raising SIGPIPE (which would end the whole process). The
// signal is also raised when the reader goes while the write blocks with part of it accepted; that
// write returns the part, so the signal is looked for after every write, not only after EPIPE.
ssize_t WriteNoSigpipe(int fd, const void* buf, std::size_t n) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t r = ::write(fd, buf, n);
  int err = errno;
  if (!wasPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

struct PipeEnd : sim::KernelObject {
  PipeEnd(int f, bool w, bool inh) : fd(f), writer(w), inheritable(inh) {}
  ~PipeEnd() override {
    if (fd >= 0) ::close(fd);
  }
  const char* Kind() const override { return writer ? "PipeWrite" : "PipeRead"; }
  BOOL Read(void* buf, DWORD n, DWORD* got) override {
    if (got) *got = 0;
    if (writer) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    while (true) {
      ssize_t r = ::read(fd, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      if (r == 0 && n > 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
      }
      if (got) *got = static_cast<DWORD>(r);
      return TRUE;
    }
  }
  BOOL Write(const void* buf, DWORD n, DWORD* put) override {
    if (put) *put = 0;
    if (!writer) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    DWORD done = 0;
    while (done < n) {
      ssize_t r = WriteNoSigpipe(fd, static_cast<const char*>(buf) + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // As on Windows: a write the reader left in the middle of is broken (109), one that finds
        // the reader already gone is refused (232).
        SetLastError(errno == EPIPE ? (done > 0 ? ERROR_BROKEN_PIPE : ERROR_NO_DATA) : ERROR_INVALID_HANDLE);
        if (put) *put = done;
        return FALSE;
      }
      done += static_cast<DWORD>(r);
    }
    if (put) *put = done;
    return TRUE;
  }
  int fd;
  bool writer;
  bool inheritable;
};

}  // namespace

namespace procimpl::local {

int InheritableFd(HANDLE h) {
  if (auto p = sim::LookupHandleAs<PipeEnd>(h)) return p->inheritable ? p->fd : -1;
  return -1;
}

}  // namespace procimpl::local

BOOL CreatePipe(HANDLE* hReadPipe, HANDLE* hWritePipe, SECURITY_ATTRIBUTES* sa, DWORD) {
  if (!hReadPipe || !hWritePipe) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("CreatePipe")) {
    SetLastError(*code);
    return FALSE;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  bool inherit = sa && sa->bInheritHandle;
  *hReadPipe = sim::InsertHandle(std::make_shared<PipeEnd>(fds[0], false, inherit));
  *hWritePipe = sim::InsertHandle(std::make_shared<PipeEnd>(fds[1], true, inherit));
  return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  auto obj = sim::LookupHandle(hObject);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto p = std::dynamic_pointer_cast<PipeEnd>(obj)) {
    if (dwMask & HANDLE_FLAG_INHERIT) p->inheritable = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    return TRUE;
  }
  // Other objects never reach a child; only the inherit bit of pipe ends is modelled.
  if ((dwMask & ~HANDLE_FLAG_INHERIT) == 0 && (dwFlags & HANDLE_FLAG_INHERIT) == 0) return TRUE;
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

}  // namespace w32
