// Arbitrary start replies and queue contents (types, status words, sizes) go to the input-filter
// driver client's walk and handlers, and arbitrary raw mouse packets to the dispatcher. Nothing may
// be read or written outside the queue or the packet (the sanitizers watch), and every walk ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "input/driver_proxy.h"
#include "input/input_dispatcher.h"
#include "input_filter_endpoint.h"
#include "input_test_host.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/sync.h"

namespace pf = paneforge;

namespace {

void Key(pf::AcquiredKeyEvent) {}
void Mouse(pf::AcquiredMouseEvent) {}

struct World {
  testsupport::ScopedSimRoot root;
  testsupport::InputFilterEndpoint endpoint;
  inputtest::TestHost host;
  std::shared_ptr<inputtest::FixedMonitor> secure = std::make_shared<inputtest::FixedMonitor>();
  std::shared_ptr<inputtest::RecordingDispatch> dispatch = std::make_shared<inputtest::RecordingDispatch>();
  std::unique_ptr<pf::DriverProxy> proxy;
  pf::InputDispatcher dispatcher;
  w32::HANDLE completion = w32::CreateEventW(nullptr, w32::FALSE, w32::FALSE, nullptr);
  World() {
    spdlog::set_level(spdlog::level::off);
    w32::ctl::display::SeedLaptop();
    host.secure = secure;
    host.dispatch = dispatch;
    proxy = std::make_unique<pf::DriverProxy>(host);
    if (!proxy->Initialize(2, 3, pf::KeyCallback(&Key), pf::MouseCallback(&Mouse))) std::abort();
    dispatcher.Initialize(2, 3, pf::KeyCallback(&Key), pf::MouseCallback(&Mouse));
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  if (size < 12) return 0;
  const std::uint8_t mode = data[0];
  w.secure->active = (mode & 1) != 0;
  w.dispatch->passthrough = (mode & 2) != 0;
  std::uint32_t claimed;
  std::memcpy(&claimed, data + 1, 4);
  const std::size_t shift = data[5] % 9;  // 1 to 7: a misaligned queue
  std::uint16_t packetSize;
  std::memcpy(&packetSize, data + 6, 2);
  const std::uint8_t* body = data + 12;
  const std::size_t bodySize = size - 12;

  // Raw mouse packets of any size and content.
  std::vector<std::uint8_t> packet(body, body + std::min<std::size_t>(bodySize, packetSize % 128));
  pf::DispatchRawInputPacket(packet.data(), packet.size(), w.dispatcher);

  // The queue: the body's bytes; the reply claims any size up to what is really there, any
  // alignment, or no queue at all.
  std::vector<std::uint64_t> storage(bodySize / 8 + 2);
  auto* base = reinterpret_cast<std::uint8_t*>(storage.data()) + shift;
  std::memcpy(base, body, bodySize);
  pf::RedirectionStartReply reply{};
  reply.queueAddress = (mode & 4) ? 0 : reinterpret_cast<std::uintptr_t>(base);
  reply.queueSize = (mode & 8) ? claimed : std::min<std::uint64_t>(claimed, bodySize);
  if (reply.queueSize > bodySize) reply.queueSize = bodySize;  // the mapping is what it is
  reply.completionEvent = reinterpret_cast<std::uintptr_t>(w.completion);
  if (w.proxy->AcceptStartReply(reply) == 0) w.proxy->WalkQueue();
  // Forget the queue before its memory goes (a refused reply leaves none).
  w.proxy->AcceptStartReply(pf::RedirectionStartReply{});
  return 0;
}
