#include "w32/msgbox.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/ctl/msgbox.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"

namespace w32 {

namespace {

struct Boxes {
  std::mutex m;
  CondVar cv;                      // the boxes' callers wait here (platform wait)
  std::condition_variable opened;  // the control side waits here
  std::vector<ctl::MessageBoxes::Box> journal;
  std::deque<int> script;
  bool hold = false;
  std::uint64_t next = 1;
};

Boxes& B() {
  static Boxes* b = new Boxes;
  return *b;
}

int FirstButton(UINT type) {
  switch (type & 0xF) {
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
      return IDYES;
    case MB_RETRYCANCEL:
      return IDRETRY;
    default:
      return IDOK;
  }
}

void AppendToRoot(const ctl::MessageBoxes::Box& b) {
  try {
    sim::SharedJson("msgbox/journal.json").Update([&](nlohmann::json& j) {
      j["boxes"].push_back({{"id", b.id},
                            {"owner", reinterpret_cast<std::uintptr_t>(b.owner)},
                            {"text", sim::Narrow(b.text)},
                            {"caption", sim::Narrow(b.caption)},
                            {"flags", b.flags},
                            {"thread", b.thread},
                            {"process", b.process},
                            {"time", b.platformTimeNs},
                            {"answer", b.answer}});
    });
  } catch (...) {
  }
}

}  // namespace

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  if (auto code = sim::Injected("MessageBoxW", lpText, lpCaption, uType)) {
    SetLastError(*code);
    return 0;
  }
  Boxes& b = B();
  std::unique_lock<std::mutex> lk(b.m);
  ctl::MessageBoxes::Box box;
  box.id = b.next++;
  box.owner = hWnd;
  box.text = lpText ? lpText : u"";
  box.caption = lpCaption ? lpCaption : u"Error";
  box.flags = uType;
  box.thread = static_cast<DWORD>(::syscall(SYS_gettid));
  box.process = static_cast<DWORD>(::getpid());
  box.platformTimeNs = steady_clock::now().time_since_epoch().count();
  std::size_t index = b.journal.size();
  if (b.hold) {
    box.open = true;
    b.journal.push_back(box);
    b.opened.notify_all();
    b.cv.wait(lk, [&] { return !b.journal[index].open; });
    box = b.journal[index];
  } else {
    if (!b.script.empty()) {
      box.answer = b.script.front();
      b.script.pop_front();
    } else {
      box.answer = FirstButton(uType);
    }
    b.journal.push_back(box);
  }
  lk.unlock();
  AppendToRoot(box);
  return box.answer;
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  std::u16string text = lpText ? sim::Widen(lpText) : u"";
  std::u16string caption = lpCaption ? sim::Widen(lpCaption) : u"";
  return MessageBoxW(hWnd, lpText ? text.c_str() : nullptr, lpCaption ? caption.c_str() : nullptr, uType);
}

}  // namespace w32

namespace w32::ctl {

std::vector<MessageBoxes::Box> MessageBoxes::journal() {
  std::lock_guard<std::mutex> g(B().m);
  return B().journal;
}

std::vector<MessageBoxes::Box> MessageBoxes::rootJournal() {
  std::vector<Box> out;
  auto j = sim::SharedJson("msgbox/journal.json").Read();
  for (const auto& e : j.value("boxes", nlohmann::json::array())) {
    Box b;
    b.id = e.value("id", std::uint64_t{0});
    b.owner = reinterpret_cast<HWND>(e.value("owner", std::uintptr_t{0}));
    b.text = sim::Widen(e.value("text", std::string()));
    b.caption = sim::Widen(e.value("caption", std::string()));
    b.flags = e.value("flags", UINT{0});
    b.thread = e.value("thread", DWORD{0});
    b.process = e.value("process", DWORD{0});
    b.platformTimeNs = e.value("time", std::int64_t{0});
    b.answer = e.value("answer", 0);
    out.push_back(std::move(b));
  }
  return out;
}

void MessageBoxes::clear() {
  std::lock_guard<std::mutex> g(B().m);
  B().journal.erase(std::remove_if(B().journal.begin(), B().journal.end(), [](const Box& b) { return !b.open; }),
                    B().journal.end());
  B().script.clear();
}

void MessageBoxes::script(int answer) {
  std::lock_guard<std::mutex> g(B().m);
  B().script.push_back(answer);
}

void MessageBoxes::holdOpen(bool hold) {
  std::lock_guard<std::mutex> g(B().m);
  B().hold = hold;
}

std::vector<MessageBoxes::Box> MessageBoxes::openBoxes() {
  std::lock_guard<std::mutex> g(B().m);
  std::vector<Box> out;
  for (const auto& b : B().journal)
    if (b.open) out.push_back(b);
  return out;
}

bool MessageBoxes::answer(std::uint64_t id, int answer) {
  std::lock_guard<std::mutex> g(B().m);
  for (auto& b : B().journal) {
    if (b.id == id && b.open) {
      b.open = false;
      b.answer = answer;
      B().cv.notify_all();
      return true;
    }
  }
  return false;
}

bool MessageBoxes::waitForOpen(std::size_t count, std::chrono::milliseconds realGuard) {
  std::unique_lock<std::mutex> lk(B().m);
  return B().opened.wait_for(lk, realGuard, [&] {
    std::size_t n = 0;
    for (const auto& b : B().journal) n += b.open ? 1 : 0;
    return n >= count;
  });
}

}  // namespace w32::ctl
