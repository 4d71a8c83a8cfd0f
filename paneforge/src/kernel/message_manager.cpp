#include "kernel/message_manager.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

namespace paneforge {

void MessageManager::SetCallback(PFMessageCallback callback) {
  if (callback)
    callback_.Set([callback](Message m) { callback(m); });
  else
    callback_.Clear();
}

void MessageManager::Send(const Message& message) const {
  if (!callback_.Invoke(message))
    vlog::error("Message {} failed. No callback is set to receive messages", message.kind);
}

void MessageManager::ClearCallback() {
  callback_.Clear();
  vlog::info("MessageManager callback cleared");
}

}  // namespace paneforge
