// The message channel: delivery on the sender's thread, drops without a
// callback, and a clear that overlaps sends.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kernel/message_manager.h"
#include "testsupport/log_capture.h"

namespace {

std::mutex g_mutex;
std::vector<Message> g_received;
std::atomic<int> g_calls{0};

void Receive(Message m) {
  std::lock_guard lk(g_mutex);
  g_received.push_back(m);
}

void Count(Message) { g_calls.fetch_add(1, std::memory_order_relaxed); }

class EngineMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lk(g_mutex);
    g_received.clear();
    g_calls = 0;
  }
};

TEST_F(EngineMessage, SendCallsTheClientWithACopy) {
  paneforge::MessageManager manager;
  manager.SetCallback(&Receive);
  manager.Send(paneforge::MakeMessage(paneforge::MessageKind::DesktopAdded, 12, 0xA0B2C));
  manager.Send(paneforge::MakeMessage(paneforge::MessageKind::SystemSuspending));
  std::lock_guard lk(g_mutex);
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].kind, PF_MSG_DESKTOP_ADDED);
  EXPECT_EQ(g_received[0].windowId, 12);
  EXPECT_EQ(g_received[0].value, 0xA0B2Cu);
  EXPECT_EQ(g_received[1].kind, PF_MSG_SYSTEM_SUSPENDING);
  EXPECT_EQ(g_received[1].windowId, -1);
  EXPECT_EQ(g_received[1].value, 0u);
}

TEST_F(EngineMessage, WithoutCallbackEveryMessageIsDroppedWithItsKind) {
  testsupport::LogCapture logs;
  paneforge::MessageManager manager;
  manager.SetCallback(nullptr);
  manager.Send(paneforge::MakeMessage(paneforge::MessageKind::DesktopAdded, 12, 0xA0B2C));
  manager.Send(paneforge::MakeMessage(paneforge::MessageKind::ElevatedWindowFocused));
  EXPECT_EQ(logs.countSubstring("[error] Message 27 failed. No callback is set to receive messages"), 1u)
      << logs.dump();
  EXPECT_TRUE(logs.containsSubstring("[error] Message 29 failed. No callback is set to receive messages"));
}

TEST_F(EngineMessage, AfterClearSendersGetTheDropLog) {
  testsupport::LogCapture logs;
  paneforge::MessageManager manager;
  manager.SetCallback(&Receive);
  manager.ClearCallback();
  EXPECT_TRUE(logs.containsSubstring("[info] MessageManager callback cleared"));
  manager.Send(paneforge::MakeMessage(paneforge::MessageKind::WindowRemoved, 3, 0x10));
  EXPECT_TRUE(logs.containsSubstring("[error] Message 1 failed. No callback is set to receive messages"));
  std::lock_guard lk(g_mutex);
  EXPECT_TRUE(g_received.empty());
}

// Senders on several threads while the callback is cleared and set again: no
// call after the final clear, and (under ThreadSanitizer) no data race.
TEST_F(EngineMessage, ClearOverlappingSendsIsRaceFree) {
  auto logger = spdlog::default_logger();
  auto level = logger->level();
  logger->set_level(spdlog::level::off);  // the drop lines would flood the output
  paneforge::MessageManager manager;
  manager.SetCallback(&Count);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      while (!stop.load()) manager.Send(Message{PF_MSG_WINDOW_PROPERTIES_CHANGED, t, 0});
    });
  for (int i = 0; i < 200; ++i) {
    manager.ClearCallback();
    manager.SetCallback(&Count);
  }
  manager.ClearCallback();
  stop = true;
  for (auto& s : senders) s.join();
  int after = g_calls.load();
  manager.Send(Message{PF_MSG_WINDOW_PROPERTIES_CHANGED, 0, 0});
  EXPECT_EQ(g_calls.load(), after);
  logger->set_level(level);
}

}  // namespace
