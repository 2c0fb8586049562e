// The agent's side of quillvex in a benchmark's process: a session manager
// and the local control server on a loop run by a thread of its own, as the
// agent runs them.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "agent/control_server.h"
#include "base/log.h"
#include "session/manager.h"

namespace bench {

class AgentLoop {
 public:
  AgentLoop(quillvex::base::Logger& logger, std::chrono::nanoseconds grace)
      : mgr(ioc, logger, 256 * 1024, grace), server(ioc, mgr, logger, nullptr) {}
  ~AgentLoop() { stop(); }

  // Starts the server, then the loop's thread.
  quillvex::base::Result<> start() {
    auto r = server.start();
    if (r) thread_ = std::thread([this] { ioc.run(); });
    return r;
  }
  // Runs `fn` on the loop and returns what it returns.
  template <typename F>
  auto call(F&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto result = task.get_future();
    boost::asio::post(ioc, [&task] { task(); });
    return result.get();
  }
  // Ends the sessions and the server, then the loop.
  void stop() {
    if (!thread_.joinable()) return;
    call([this] {
      server.close();
      mgr.shutdown();
    });
    work_.reset();
    ioc.stop();
    thread_.join();
  }

  boost::asio::io_context ioc{1};
  quillvex::session::Manager mgr;
  quillvex::agent::ControlServer server;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc.get_executor()};
  std::thread thread_;
};

}  // namespace bench
