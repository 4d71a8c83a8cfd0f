#include "executor.h"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vigilor {

struct Executor::Asio {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{boost::asio::make_work_guard(io)};
};

Executor::Executor() : asio_(std::make_unique<Asio>()) {}

Executor::~Executor() { Shutdown(); }

void Executor::postDelayed(std::function<void()> task) {
  spdlog::debug("postDelayed");
  std::lock_guard<std::mutex> lock(mutex_);
  if (shuttingDown_) {
    spdlog::warn("Executor is shutting down, ignoring scheduled task");
    return;
  }
  if (!worker_.Running()) {
    // The worker blocks only in platform waits: it sleeps until something is posted, then runs
    // the ready handlers.
    worker_ = paneforge::StoppableThread([this] {
      spdlog::debug("Worker thread started");
      for (;;) {
        {
          std::unique_lock<std::mutex> lk(waitMutex_);
          wake_.wait(lk, [this] { return shuttingDown_.load() || queued_ > 0; });
          if (shuttingDown_) break;
          --queued_;
        }
        asio_->io.poll_one();
      }
      spdlog::debug("Worker thread finished");
    });
  }
  // The delay is a platform wait, so it follows the platform clock; tasks run in posting order.
  const auto due = w32::steady_clock::now() + kAutoLaunchDelay;
  boost::asio::post(asio_->io, [this, task = std::move(task), due] {
    bool skipped = false;
    {
      std::unique_lock<std::mutex> lk(waitMutex_);
      skipped = wake_.wait_until(lk, due, [this] { return shuttingDown_.load(); });
    }
    if (skipped) {
      spdlog::info("task cancelled or skipped, reason: {}",
                   boost::asio::error::make_error_code(boost::asio::error::operation_aborted).message());
      return;
    }
    spdlog::debug("executing task");
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("Delayed task failed: {}", e.what());
    } catch (...) {
      spdlog::error("Delayed task failed");
    }
  });
  {
    std::lock_guard<std::mutex> w(waitMutex_);
    ++queued_;
  }
  wake_.notify_all();
}
void Executor::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  {
    std::lock_guard<std::mutex> w(waitMutex_);
    shuttingDown_ = true;
  }
  wake_.notify_all();
  asio_->guard.reset();
  asio_->io.stop();
  worker_.Join();
}

Executor& TheExecutor() {
  static Executor executor;
  return executor;
}

}  // namespace vigilor
